/*
 * Exercises the authentication middleware in two layers: table-driven checks of the helper
 * functions on hand-built requests, then whole requests sent through a handler made by
 * AuthMiddleware. The fixture's next handler records in seen_ what the middleware put into the
 * request context, so a test reads the response for the verdict and seen_ for the session and
 * client address. serve() clears that record first, so it describes the latest request alone.
 * Device tokens come from a pairing flow over a store in a temporary directory, account tokens
 * from a fake verifier. The last test goes over real sockets, because there the peer address has
 * to come from the connection itself.
 */
#include "server/access/auth_middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "server/http/http_server.h"
#include "server/routes/routes_auth.h"
#include "server/testing/pairing_db.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace auth_middleware {

using access::AccountClaims;
using access::AccountVerifier;
using access::AuthMiddleware;
using access::bearerToken;
using access::clientIP;
using access::hostIsLocal;
using access::isLocalConsole;
using access::isLoopback;
using access::isPublicPath;
using access::isSecureRequest;
using http::ClientIPFrom;
using http::Handler;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Readmit;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::SessionFrom;
using routes::RegisterAuthRoutes;

namespace sql = base::sqlite;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// --- helpers ---

TEST(AuthHelpersTest, HostIsLocal) {
  // The bare "::1" row keeps the port split from cutting an IPv6 address at its last colon, and
  // "localhost.example.com" rules out a prefix match. An empty Host is not local, so leaving the
  // header out gains a client nothing.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost:8770", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8770", true},
      {"127.2.3.4", true},
      {"[::1]:8770", true},
      {"[::1]", true},
      {"::1", true},
      {"", false},
      {"192.168.1.5:8770", false},
      {"orvane.example.com", false},
      {"localhost.example.com", false},
      {"[::2]:80", false},
  };
  for (const auto& [host, want] : cases) {
    // The rows share their assertion line, so the trace is what tells which input failed.
    SCOPED_TRACE(host);
    EXPECT_EQ(hostIsLocal(host), want);
  }
}

TEST(AuthHelpersTest, IsLoopback) {
  // Unlike hostIsLocal, which ignores case for a Host header, this compares names exactly:
  // "LOCALHOST" is refused here. "@" is the peer address of a unix socket and must match as a
  // whole, hence "@@". IPv4-mapped addresses are judged by the IPv4 address inside them.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.9.9.9", true},  {"::1", true}, {"::ffff:127.0.0.1", true},
      {"localhost", true},        {"@", true},          {"", false},   {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"LOCALHOST", false}, {"@@", false},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(isLoopback(addr), want);
  }
}

TEST(AuthHelpersTest, ClientIP) {
  // Two proxies, so that one can be the peer while the other appears inside the forwarded chain.
  const std::set<std::string> proxies = {"10.0.0.2", "10.0.0.3"};
  struct Case {
    const char* name;
    const char* remote;
    // Each element becomes a header line of its own; one element may itself hold a comma-separated
    // list.
    std::vector<const char*> forwardedFor;
    const char* want;
  };
  // A client can send its own X-Forwarded-For and a proxy appends to it, so the list is read from
  // the right. In "chain of our proxies" the right-most entry is one of ours and is skipped, which
  // leaves the entry before it. When every entry is ours the left-most is taken, and a header with
  // only blanks and commas falls back to the peer address.
  const Case cases[] = {
      {"no proxy", "192.168.1.7:5000", {}, "192.168.1.7"},
      {"ipv6 peer", "[fe80::1]:5000", {}, "fe80::1"},
      {"unix socket", "@", {}, "@"},
      {"bare ipv6", "::1", {}, "::1"},
      {"untrusted peer keeps its address", "192.168.1.7:5000", {"203.0.113.9"}, "192.168.1.7"},
      {"trusted proxy", "10.0.0.2:5000", {"203.0.113.9"}, "203.0.113.9"},
      {"forged left entry", "10.0.0.2:5000", {"127.0.0.1, 203.0.113.9"}, "203.0.113.9"},
      {"chain of our proxies", "10.0.0.2:5000", {"203.0.113.9, 10.0.0.3"}, "203.0.113.9"},
      {"two header lines", "10.0.0.2:5000", {"1.1.1.1", "203.0.113.9"}, "203.0.113.9"},
      {"all entries ours", "10.0.0.2:5000", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},
      {"empty header", "10.0.0.2:5000", {" , "}, "10.0.0.2"},
      {"no header", "10.0.0.2:5000", {}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("GET", "/api/x");
    r.remoteAddr = c.remote;
    // Add keeps earlier lines, so the "two header lines" row really reaches clientIP as two
    // values, read as one list.
    for (const char* v : c.forwardedFor) r.headers.Add("X-Forwarded-For", v);
    EXPECT_EQ(clientIP(r, proxies), c.want);
  }
}

TEST(AuthHelpersTest, IsLocalConsole) {
  // The trusted proxy itself sits on a loopback address. Rows that test something else therefore
  // connect from a different loopback address; otherwise the proxy rule would refuse them and hide
  // the rule under test.
  const std::set<std::string> proxies = {"127.0.0.1"};
  struct Case {
    const char* name;
    const char* remote;
    const char* host;
    const char* header;  // an extra header, or nullptr
    bool want;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.2:5000", "localhost:8770", nullptr, true},
      {"ipv6 loopback", "[::1]:5000", "[::1]:8770", nullptr, true},
      {"network host from loopback", "127.0.0.2:5000", "192.168.1.5:8770", nullptr, false},
      {"public name from loopback", "127.0.0.2:5000", "media.example.com", nullptr, false},
      {"no host", "127.0.0.2:5000", "", nullptr, false},
      {"lan peer", "192.168.1.7:5000", "localhost", nullptr, false},
      {"through our proxy", "127.0.0.1:5000", "localhost", nullptr, false},
      {"x-forwarded-for", "127.0.0.2:5000", "localhost", "X-Forwarded-For", false},
      {"x-forwarded-proto", "127.0.0.2:5000", "localhost", "X-Forwarded-Proto", false},
      {"forwarded", "127.0.0.2:5000", "localhost", "Forwarded", false},
      {"x-real-ip", "127.0.0.2:5000", "localhost", "X-Real-IP", false},
      {"cloudflare", "127.0.0.2:5000", "localhost", "CF-Connecting-IP", false},
      {"true-client-ip", "127.0.0.2:5000", "localhost", "True-Client-IP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("GET", "/api/x");
    r.remoteAddr = c.remote;
    r.host = c.host;
    // The value is a loopback address in each such row, even for X-Forwarded-Proto: the mere
    // presence of the header denies the console, whatever it says.
    if (c.header) r.headers.Set(c.header, "127.0.0.1");
    EXPECT_EQ(isLocalConsole(r, proxies), c.want);
  }
}

TEST(AuthHelpersTest, BearerToken) {
  struct Case {
    const char* name;
    const char* authorization;  // nullptr: none
    std::vector<const char*> cookies;
    const char* target;
    // An empty string and nullopt differ: "" means a bearer header was given with nothing in it,
    // which ends the search, while nullopt means no token was found anywhere.
    std::optional<std::string> want;
  };
  // "Bearer " with a single space does not count as a bearer header and the cookie is used, but
  // with more spaces it yields an empty token that beats the cookie. Among cookies the first
  // qx_session decides: when it is empty the query value comes next, and the second cookie is not
  // tried.
  const Case cases[] = {
      {"bearer", "Bearer abc", {}, "/x", "abc"},
      {"any case, trimmed", "bEaReR   abc  ", {}, "/x", "abc"},
      {"bearer beats cookie", "Bearer abc", {"qx_session=cookie"}, "/x", "abc"},
      {"bearer and spaces only", "Bearer    ", {"qx_session=cookie"}, "/x", ""},
      {"bare bearer word", "Bearer ", {"qx_session=cookie"}, "/x", "cookie"},
      {"other scheme ignored", "Basic dXNlcjpwdw==", {"qx_session=cookie"}, "/x", "cookie"},
      {"cookie among others", nullptr, {"a=1; qx_session=cookie; b=2"}, "/x", "cookie"},
      {"first cookie wins", nullptr, {"qx_session=one; qx_session=two"}, "/x", "one"},
      {"empty first cookie", nullptr, {"qx_session=; qx_session=two"}, "/x?access_token=q", "q"},
      {"cookie in second header", nullptr, {"a=1", "qx_session=cookie"}, "/x", "cookie"},
      {"query", nullptr, {}, "/x?access_token=q1", "q1"},
      {"cookie beats query", nullptr, {"qx_session=cookie"}, "/x?access_token=q1", "cookie"},
      {"nothing", nullptr, {}, "/x?access_token=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("GET", c.target);
    if (c.authorization) r.headers.Set("Authorization", c.authorization);
    for (const char* v : c.cookies) r.headers.Add("Cookie", v);
    EXPECT_EQ(bearerToken(r), c.want);
  }
}

TEST(AuthHelpersTest, PublicPaths) {
  // "/ws" is protected as an exact path only, so "/ws/extra" is public, while "/mcp" also covers
  // what follows a slash but not "/mcpx". The pairing exceptions are exact too, which is why
  // "/api/pair/other" needs a token.
  const std::pair<const char*, bool> cases[] = {
      {"/api/pair", true},
      {"/api/pair/claim", true},
      {"/api/health", true},
      {"/", true},
      {"/index.html", true},
      {"/api", true},
      {"/ws/extra", true},
      {"/plugins/x/app.js", true},
      {"/mcpx", true},
      {"/api/libraries", false},
      {"/api/pair/other", false},
      {"/ws", false},
      {"/mcp", false},
      {"/mcp/tools", false},
      {"/playback/s/1", false},
      {"/subtitles/1.vtt", false},
      {"/stream/1", false},
      {"/artwork/1", false},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(isPublicPath(path), want);
  }
}

TEST(AuthHelpersTest, IsSecureRequest) {
  auto r = MakeRequest("GET", "/");
  EXPECT_FALSE(isSecureRequest(r));
  // Upper case on purpose: the scheme is compared without regard to case.
  r.headers.Set("X-Forwarded-Proto", "HTTPS");
  EXPECT_TRUE(isSecureRequest(r));
  r.headers.Set("X-Forwarded-Proto", "http");
  EXPECT_FALSE(isSecureRequest(r));
}

// --- the middleware ---

class FakeAccounts final : public AccountVerifier {
 public:
  std::optional<AccountClaims> ValidateAccountToken(const base::Context&,
                                                    std::string_view token) override {
    // Counted before the token is judged, so refused tokens count as well; AccountTokens relies on
    // this to prove which tokens get this far.
    ++calls;
    if (token != "brw_good") return std::nullopt;
    return AccountClaims{.active = true,
                         .accountId = "acc-1",
                         .subject = "sub-1",
                         .email = "kim@example.com",
                         .steamId = "765",
                         .serverId = "srv",
                         .owner = false};
  }
  int calls = 0;
};

// What the next handler saw.
struct Seen {
  bool called = false;
  // Null when the next handler did not run or the path was public. The local console has a session
  // object whose id is empty, so tests must tell null from empty.
  std::shared_ptr<const auth::Session> session;
  std::string clientIP;
};

class AuthMiddlewareTest : public ::testing::Test {
 protected:
  // The handler captures this and borrows the pairing object of store_, so it must not be used
  // after the fixture is gone.
  Handler build(AuthMiddlewareOptions opts = {}) {
    return AuthMiddleware(
        [this](ResponseWriter& w, Request& r) {
          seen_ = Seen{true, SessionFrom(r.ctx), ClientIPFrom(r.ctx)};
          w.WriteHeader(200);
        },
        store_.pairing(), std::move(opts));
  }

  // A paired device's token.
  std::string deviceToken() {
    // Pairing takes two steps: the console issues a code, then the device claims it for a token.
    // The checks are EXPECT because ASSERT cannot return from a non-void function; on failure the
    // caller gets an empty token.
    auto code = store_.pairing().NewPairingCode("console", "");
    EXPECT_TRUE(code);
    auto claimed = store_.pairing().Claim(ctx_, "device", code ? code->code : "", "phone", "");
    EXPECT_TRUE(claimed);
    return claimed ? claimed->token : "";
  }

  // A request from a device on the home network.
  static Request remote(std::string_view method, std::string_view target,
                        std::string_view token = "") {
    auto r = MakeRequest(method, target);
    // MakeRequest describes a console request by default. Replacing both the peer and the Host
    // takes the request out of the console rule, so its token decides.
    r.remoteAddr = "192.168.1.20:50000";
    r.host = "192.168.1.5:8770";
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + std::string(token));
    return r;
  }

  // The request is taken by value because the handler gets it by mutable reference and may change
  // its context; the caller's copy stays as it was built.
  ResponseRecorder serve(const Handler& h, Request r) {
    seen_ = Seen{};
    ResponseRecorder rec;
    h(rec, r);
    return rec;
  }

  TempDir dir_;
  // Declared after dir_ so the directory exists when the store opens and is removed only after the
  // store has been destroyed.
  testing::PairingDB store_{dir_.path()};
  base::Context ctx_ = base::Context::Background();
  Seen seen_;
};

std::string errorOf(const ResponseRecorder& rec) {
  auto v = base::ParseJson(rec.body());
  // A body that is not an object with "error" comes back in angle brackets, so a failed comparison
  // shows the actual response instead of an empty string.
  if (!v || !v->is_object() || !v->get_object().contains("error")) return "<" + rec.body() + ">";
  return std::string(v->get_object().at("error").as_string());
}

TEST_F(AuthMiddlewareTest, ConsolePassesWithEmptySession) {
  auto h = build();
  auto rec = serve(h, MakeRequest("GET", "/api/libraries"));
  EXPECT_EQ(rec.code(), 200);
  // ASSERT, since the next line dereferences the pointer.
  ASSERT_TRUE(seen_.session);
  EXPECT_TRUE(seen_.session->id.empty());
  EXPECT_EQ(seen_.clientIP, "127.0.0.1");

  // Without TrustLoopback nobody is the console.
  auto strict = build({.TrustLoopback = false});
  // The same request that passed above now needs a token and carries none, hence 401.
  rec = serve(strict, MakeRequest("GET", "/api/libraries"));
  EXPECT_EQ(rec.code(), 401);
}

TEST_F(AuthMiddlewareTest, RefusalsWithoutAValidToken) {
  // The padded and the blank entry check how the option is normalised; the last line of this test
  // expects a single trimmed address.
  auto h = build({.TrustedProxies = {" 10.0.0.2 ", ""}});
  const std::string token = deviceToken();
  struct Case {
    const char* name;
    Request r;
    int status;
    const char* error;
  };
  auto loopbackNetworkHost = MakeRequest("GET", "/api/libraries");
  loopbackNetworkHost.host = "192.168.1.5:8770";
  auto loopbackNoHost = MakeRequest("GET", "/api/libraries");
  loopbackNoHost.host = "";
  // The client address resolves to loopback here, yet the request must not become the console: it
  // comes from a trusted proxy and carries a forwarding header.
  auto proxied = MakeRequest("GET", "/api/libraries");
  proxied.remoteAddr = "10.0.0.2:4000";
  proxied.headers.Set("X-Forwarded-For", "127.0.0.1");
  // The cookie holds a valid token, so a 401 can only mean that the blank bearer header took
  // precedence and was treated as no token.
  auto emptyBearer = remote("GET", "/api/libraries");
  emptyBearer.headers.Set("Authorization", "Bearer   ");
  emptyBearer.headers.Set("Cookie", "qx_session=" + token);
  Case cases[] = {
      {"loopback with a network Host", loopbackNetworkHost, 401, "authentication required"},
      {"loopback without Host", loopbackNoHost, 401, "authentication required"},
      {"forwarded for a loopback client", proxied, 401, "authentication required"},
      {"empty bearer beats a good cookie", emptyBearer, 401, "authentication required"},
      {"unknown token", remote("GET", "/api/libraries", "nope"), 401, "invalid or revoked session"},
      {"account-looking token, no verifier", remote("GET", "/api/libraries", "brw_good"), 401,
       "invalid or revoked session"},
      {"profiling from a device", remote("GET", "/debug/pprof/heap", token), 403, "forbidden"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = serve(h, c.r);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(errorOf(rec), c.error);
    // The status alone would not show that the protected handler stayed untouched.
    EXPECT_FALSE(seen_.called);
  }
  EXPECT_EQ(store_.pairing().trustedProxySet(), std::set<std::string>{"10.0.0.2"});
}

TEST_F(AuthMiddlewareTest, PublicPathsAndProfiling) {
  auto h = build();
  // These requests carry no token. They pass before the client address and session are worked out,
  // so both stay at their defaults although the peer address is known.
  for (const char* path : {"/api/pair", "/api/health", "/", "/api", "/ws/x"}) {
    SCOPED_TRACE(path);
    auto rec = serve(h, remote("GET", path));
    EXPECT_EQ(rec.code(), 200);
    EXPECT_TRUE(seen_.called);
    EXPECT_FALSE(seen_.session) << "public paths carry no caller";
    EXPECT_EQ(seen_.clientIP, "");
  }
  // For the console a profiling path goes on through the later steps, so unlike a public path it
  // arrives with an address and the empty session.
  auto rec = serve(h, MakeRequest("GET", "/debug/pprof/heap"));
  EXPECT_EQ(rec.code(), 200);
  ASSERT_TRUE(seen_.session);
  EXPECT_TRUE(seen_.session->id.empty());
  EXPECT_EQ(seen_.clientIP, "127.0.0.1");
}

TEST_F(AuthMiddlewareTest, CrossSiteWritesAreRefusedFirst) {
  auto h = build({.AllowedOrigins = {"https://app.example.com"}});
  struct Case {
    const char* name;
    const char* method;
    const char* header;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {"sec-fetch-site", "POST", "Sec-Fetch-Site", "cross-site", true},
      {"foreign origin", "POST", "Origin", "https://evil.example", true},
      {"null origin", "POST", "Origin", "null", true},
      {"own origin", "POST", "Origin", "http://localhost", false},
      {"allowed origin", "POST", "Origin", "https://app.example.com", false},
      {"same-site", "POST", "Sec-Fetch-Site", "same-origin", false},
      {"cross-site read", "GET", "Sec-Fetch-Site", "cross-site", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From the console, on a public path: only the cross-site rule can refuse.
    auto r = MakeRequest(c.method, "/api/pair/claim");
    r.headers.Set(c.header, c.value);
    auto rec = serve(h, std::move(r));
    if (c.refused) {
      EXPECT_EQ(rec.code(), 403);
      EXPECT_EQ(errorOf(rec), "cross-site request rejected");
      EXPECT_FALSE(seen_.called);
    } else {
      EXPECT_EQ(rec.code(), 200);
    }
  }
}

TEST_F(AuthMiddlewareTest, DeviceTokenPassesWithItsSession) {
  auto h = build({.TrustedProxies = {"10.0.0.2"}});
  const std::string token = deviceToken();
  auto rec = serve(h, remote("GET", "/api/libraries", token));
  EXPECT_EQ(rec.code(), 200);
  ASSERT_TRUE(seen_.session);
  EXPECT_EQ(seen_.session->userId, "owner");
  EXPECT_EQ(seen_.session->deviceName, "phone");
  EXPECT_EQ(seen_.clientIP, "192.168.1.20");

  auto viaCookie = remote("GET", "/stream/1");
  // A scheme other than Bearer is no token at all, so the search goes on to the cookie instead of
  // failing.
  viaCookie.headers.Set("Authorization", "Basic eDp5");
  viaCookie.headers.Set("Cookie", "qx_session=" + token);
  EXPECT_EQ(serve(h, viaCookie).code(), 200);
  EXPECT_EQ(serve(h, remote("GET", "/ws?access_token=" + token)).code(), 200);

  // Behind our proxy the forwarded address is the client's.
  auto proxied = remote("GET", "/api/libraries", token);
  proxied.remoteAddr = "10.0.0.2:4000";
  // The loopback entry on the left could have been sent by the client; the right-most entry is the
  // one that must end up in the context.
  proxied.headers.Set("X-Forwarded-For", "127.0.0.1, 203.0.113.9");
  EXPECT_EQ(serve(h, proxied).code(), 200);
  EXPECT_EQ(seen_.clientIP, "203.0.113.9");
}

TEST_F(AuthMiddlewareTest, LookupFailureIs500) {
  auto h = build();
  // The token has to be made before the database is closed, because pairing writes to it. The
  // lookup then fails outright, which must give 500 and not the 401 of a token that was looked up
  // and not found.
  const std::string token = deviceToken();
  (void)store_.db().Close();
  auto rec = serve(h, remote("GET", "/api/libraries", token));
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(errorOf(rec), "auth check failed");
}

TEST_F(AuthMiddlewareTest, RemoteAccessSwitch) {
  // Captured by reference, so changing it later alters what the existing handler sees.
  bool enabled = false;
  auto h = build({.RemoteAccessEnabled = [&](const base::Context&) { return enabled; }});
  const std::string token = deviceToken();
  auto rec = serve(h, remote("GET", "/api/libraries", token));
  EXPECT_EQ(rec.code(), 403);
  EXPECT_EQ(errorOf(rec), "remote access is disabled by the server owner");
  // An unknown token gets 401 even with the switch off, because the session is looked up before
  // the switch is asked.
  rec = serve(h, remote("GET", "/api/libraries", "not-a-token"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(errorOf(rec), "invalid or revoked session");
  EXPECT_EQ(serve(h, MakeRequest("GET", "/api/libraries")).code(), 200);

  enabled = true;  // read on every request
  EXPECT_EQ(serve(h, remote("GET", "/api/libraries", token)).code(), 200);
}

TEST_F(AuthMiddlewareTest, RateLimitPerSessionAndAddress) {
  auto h = build();
  const std::string token = deviceToken();
  // Requests 1 to 2400 (i from 0 to 2399) must pass; the one after the loop is number 2401 and the
  // first to be refused.
  for (int i = 0; i < 2400; ++i) {
    auto rec = serve(h, remote("GET", "/api/libraries", token));
    ASSERT_EQ(rec.code(), 200) << "request " << i + 1;
  }
  auto rec = serve(h, remote("GET", "/api/libraries", token));
  EXPECT_EQ(rec.code(), 429);
  EXPECT_EQ(errorOf(rec), "remote session rate limit exceeded");
  EXPECT_EQ(rec.sent().Get("Retry-After"), "60");

  // The same token from another address has a count of its own, so it passes although the first
  // address is exhausted.
  auto elsewhere = remote("GET", "/api/libraries", token);
  elsewhere.remoteAddr = "192.168.1.21:50000";
  EXPECT_EQ(serve(h, elsewhere).code(), 200);
  // The console is never limited.
  EXPECT_EQ(serve(h, MakeRequest("GET", "/api/libraries")).code(), 200);
}

TEST_F(AuthMiddlewareTest, AccountTokens) {
  FakeAccounts accounts;
  std::vector<AccountClaims> resolved;
  auto h = build({.Account = &accounts,
                  .ResolveAccountUser = [&](const base::Context&, const AccountClaims& c) {
                    // Keeps the claims handed to the resolver, so the test can also check
                    // serverId, which it does not look for in the session.
                    resolved.push_back(c);
                    return std::string("member-1");
                  }});
  auto rec = serve(h, remote("GET", "/api/libraries", "brw_good"));
  EXPECT_EQ(rec.code(), 200);
  ASSERT_TRUE(seen_.session);
  // A copy, because the next serve() resets seen_ and the later id comparison still needs these
  // values.
  const auth::Session first = *seen_.session;
  // The id is "account-" (8 characters) plus the first 12 of the token's hash, 20 in all. It
  // depends on the token alone, so sessions built afresh for each request still share one id.
  EXPECT_EQ(first.id, "account-" + auth::hashToken("brw_good").substr(0, 12));
  EXPECT_EQ(first.userId, "member-1");
  EXPECT_EQ(first.deviceId, "account");
  EXPECT_EQ(first.deviceName, "Orvane account");
  EXPECT_EQ(first.scope, "read playback");
  EXPECT_TRUE(first.expiresAt.IsZero());
  EXPECT_EQ(first.accountId, "acc-1");
  EXPECT_EQ(first.accountSubject, "sub-1");
  EXPECT_EQ(first.accountEmail, "kim@example.com");
  EXPECT_EQ(first.accountSteamId, "765");
  EXPECT_FALSE(first.accountOwner);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].serverId, "srv");

  serve(h, remote("GET", "/api/libraries", "brw_good"));
  ASSERT_TRUE(seen_.session);
  EXPECT_EQ(seen_.session->id, first.id);

  rec = serve(h, remote("GET", "/api/libraries", "brw_bad"));
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(errorOf(rec), "invalid or revoked session");
  // Taken after "brw_bad", which does reach the verifier, so the comparison below covers only the
  // tokens in the loop.
  const int calls = accounts.calls;
  // "brw" is shorter than the prefix and "BRW_good" differs in case: the prefix must match in full
  // and exactly.
  for (const char* other : {"plain-token", "brw", "BRW_good"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(serve(h, remote("GET", "/api/libraries", other)).code(), 401);
  }
  EXPECT_EQ(accounts.calls, calls) << "only tokens with the prefix reach the verifier";

  // Without a resolver the account session has no user.
  auto bare = build({.Account = &accounts});
  EXPECT_EQ(serve(bare, remote("GET", "/api/libraries", "brw_good")).code(), 200);
  ASSERT_TRUE(seen_.session);
  EXPECT_EQ(seen_.session->userId, "");
}

TEST_F(AuthMiddlewareTest, ReadmissionAsksTheSessionAndTheSwitchAgain) {
  FakeAccounts accounts;
  bool remoteOn = true;
  // Holds the context of the latest admitted request after its handler has returned, as a
  // long-lived connection would when it asks for readmission.
  base::Context admitted = base::Context::Background();
  auto h = AuthMiddleware(
      [&](ResponseWriter& w, Request& r) {
        admitted = r.ctx;
        w.WriteHeader(200);
      },
      store_.pairing(), {.Account = &accounts, .RemoteAccessEnabled = [&](const base::Context&) {
                           return remoteOn;
                         }});
  const std::string token = deviceToken();
  struct Case {
    const char* name;
    Request r;
    // Empty when nothing changes; the loop tests it before calling, since calling an empty
    // std::function throws.
    std::function<void()> change;  // after the request was admitted
    int refusal;                   // 0: still admitted
    const char* message;
  };
  const std::function<void()> remoteOff = [&] { remoteOn = false; };
  // The rows share one device token and one store, so the row that deletes the device has to stay
  // last: any device row after it would already fail at admission.
  Case cases[] = {
      {"a device, nothing changed", remote("GET", "/api/libraries", token), nullptr, 0, ""},
      {"an account, nothing changed", remote("GET", "/api/libraries", "brw_good"), nullptr, 0, ""},
      {"a device, remote access off", remote("GET", "/api/libraries", token), remoteOff, 403,
       "remote access is disabled by the server owner"},
      {"an account, remote access off", remote("GET", "/api/libraries", "brw_good"), remoteOff, 403,
       "remote access is disabled by the server owner"},
      {"the console, remote access off", MakeRequest("GET", "/api/libraries"), remoteOff, 0, ""},
      {"a device, deleted", remote("GET", "/api/libraries", token),
       [&] {
         auto devices = store_.pairing().ListDevices(ctx_);
         // ASSERT leaves only this lambda, not the test. Exactly one device is expected because
         // deviceToken() was called once.
         ASSERT_TRUE(devices && devices->size() == 1);
         ASSERT_TRUE(store_.pairing().DeleteDevice(ctx_, devices->front().id));
       },
       401, "invalid or revoked session"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may have left the switch off, which would refuse the next remote request before
    // readmission is even asked.
    remoteOn = true;
    ASSERT_EQ(serve(h, c.r).code(), 200);
    EXPECT_FALSE(Readmit(admitted).has_value()) << "refused with nothing changed";
    if (c.change) c.change();
    // The same context is asked a second time, so a different answer can only come from the change
    // made in between.
    auto later = Readmit(admitted);
    if (c.refusal == 0) {
      EXPECT_FALSE(later.has_value()) << later->message;
      // An admitted row has no refusal to inspect, and the lines below dereference it.
      continue;
    }
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->status, c.refusal);
    EXPECT_EQ(later->message, c.message);
  }
}

// The console behind the proxy of the README's example: the whole middleware
// and the session route over loopback, with the client connecting from the
// address each case names.
TEST_F(AuthMiddlewareTest, TheConsoleBehindALocalProxyIsWhereTheReadmeSays) {
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    const char* from;
    std::string extraHeaders;
    int status;
  };
  // A client at the trusted proxy's own address cannot be the console, so the first row gets 401,
  // while the same request from another loopback address is the console. Binding the proxy to a
  // second loopback address keeps the usual one for the console, and a visitor forwarded from
  // there still needs a token.
  const Case cases[] = {
      {"trusting 127.0.0.1, from 127.0.0.1", {"127.0.0.1"}, "127.0.0.1", "", 401},
      {"trusting 127.0.0.1, from 127.0.0.2", {"127.0.0.1"}, "127.0.0.2", "", 200},
      {"trusting a proxy bound to 127.0.0.2, from 127.0.0.1", {"127.0.0.2"}, "127.0.0.1", "", 200},
      {"trusting a proxy bound to 127.0.0.2, a visitor through it",
       {"127.0.0.2"},
       "127.0.0.2",
       "X-Forwarded-For: 192.168.1.20\r\n",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to this router by reference, so it is declared before the server and
    // outlives it.
    Router routes;
    ASSERT_FALSE(RegisterAuthRoutes(routes, store_.pairing(), {}));
    Handler h = AuthMiddleware([&](ResponseWriter& w, Request& r) { routes.Serve(w, r); },
                               store_.pairing(), {.TrustedProxies = c.trusted});
    // Port 0 lets the system choose a free port; the number is read back from Addr() after the
    // last colon.
    auto server = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"}, h);
    ASSERT_TRUE(server) << server.error().message();
    const std::string addr = (*server)->Addr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Bounds each receive at 60 seconds: if the server never answers, recv fails and the read loop
    // ends instead of hanging the test.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, c.from, &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Binding before connecting fixes the source address the server sees. The port in local stays
    // zero, so the system picks one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Host names a loopback address in each row, so the outcome rests on the peer address and the
    // extra header. "Connection: close" makes the server end the stream, which is what finishes
    // the read loop below.
    const std::string request =
        "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
        c.extraHeaders + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    // Reads until the peer closes (0) or an error or timeout occurs (-1), as the answer may arrive
    // in several pieces.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    ::close(fd);
    EXPECT_FALSE((*server)->Shutdown(std::chrono::seconds(60)));

    // A status line such as "HTTP/1.1 401" has 9 characters before the code and 3 digits in it, so
    // 12 are needed before substr and stoi can work.
    ASSERT_GE(answer.size(), 12u) << answer;
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << answer;
    if (c.status == 200) {
      // A 200 alone would not show why the request passed; the body must also say that the caller
      // was taken for the local console.
      EXPECT_NE(answer.find(R"("local":true)"), std::string::npos) << answer;
    }
  }
}

}  // namespace auth_middleware
}  // namespace
}  // namespace orvane::server
