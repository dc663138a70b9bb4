// Request headers as the server's middleware reads them: the first line is
// "METHOD target", the second the peer address, the third the configured
// web-app origins (comma-separated), every later line a header
// "Name: value". The origin, cross-site, CORS, client address, local
// console, token and cookie readings run over it, then the CORS layer
// serves it. Origins the configuration allows are never foreign, and a
// normalised origin normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "server/access/auth_middleware.h"
#include "server/http/http.h"
#include "server/http/middleware.h"
#include "server/testing/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto lines = fuzz::Lines(fuzz::AsText(data, size));
  const std::string_view first = lines.size() > 0 ? lines[0] : "GET /";
  const auto space = first.find(' ');
  server::http::Request r = server::testing::MakeRequest(
      space == std::string_view::npos ? "GET" : first.substr(0, space),
      space == std::string_view::npos ? first : first.substr(space + 1));
  r.remoteAddr = lines.size() > 1 ? std::string(lines[1]) : "127.0.0.1:5000";
  const std::vector<std::string> allowed =
      server::http::corsOriginConfig({lines.size() > 2 ? std::string(lines[2]) : ""});
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.Add(base::TrimSpace(lines[i].substr(0, colon)),
                  std::string(base::TrimSpace(lines[i].substr(colon + 1))));
  }
  r.host = r.headers.Get("Host");

  const std::string origin = r.headers.Get("Origin");
  const std::string normal = server::http::normalizeCORSOrigin(origin);
  if (server::http::normalizeCORSOrigin(normal) != normal) {
    std::fprintf(stderr, "request_headers_fuzz: %s normalises to %s, then to %s\n", origin.c_str(),
                 normal.c_str(), server::http::normalizeCORSOrigin(normal).c_str());
    std::abort();
  }
  bool allAllowed = true;
  for (const std::string& value : r.headers.Values("Origin")) {
    allAllowed = allAllowed && server::http::corsOriginAllowed(base::TrimSpace(value), allowed);
  }
  if (allAllowed && server::http::isForeignOrigin(r, allowed)) {
    std::fprintf(stderr, "request_headers_fuzz: the allowed origin %s is foreign\n",
                 origin.c_str());
    std::abort();
  }
  (void)server::http::isCrossSiteRequest(r, allowed);
  (void)server::http::isCrossSiteWrite(r, allowed);

  const std::set<std::string> proxies = {"10.0.0.1", "::1"};
  (void)server::access::isLoopback(server::access::clientIP(r, proxies));
  (void)server::access::isLoopbackIP(r.remoteAddr);
  (void)server::access::hasForwardingHeader(r.headers);
  (void)server::access::hostIsLocal(r.host);
  (void)server::access::isLocalConsole(r, proxies);
  (void)server::access::bearerToken(r);
  (void)server::access::isPublicPath(r.path);
  (void)server::access::cookieValue(r.headers, "qx_session");
  (void)server::access::isSecureRequest(r);
  (void)r.QueryValues();

  server::http::Handler cors = server::http::CORSMiddleware(
      [](server::http::ResponseWriter& w, server::http::Request&) { (void)w.Write("ok"); },
      allowed);
  server::testing::ResponseRecorder w;
  cors(w, r);
  server::http::Headers vary;
  for (const std::string& v : r.headers.Values("Vary")) vary.Add("Vary", v);
  server::http::addVary(vary, "Origin");
  return 0;
}
