/*
 * Drives the pairing and session routes end to end against a database in a temporary directory.
 * The fixture registers the routes on a router, wraps that in the authentication middleware and
 * hands each request to the resulting handler, so most tests cover both layers. Typical flow is a
 * mint from the loopback console, a claim from a LAN address, then use of the returned token.
 * Three tests also call AuthRoutes methods directly, to reach branches that depend on what the
 * request context holds or on a closed database. Rate limits count per client address, so which
 * address a request comes from matters as much as its body.
 */
#include "server/routes/routes_auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "server/access/auth_middleware.h"
#include "server/http/session_context.h"
#include "server/testing/pairing_db.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AccountClaims;
using access::AccountVerifier;
using access::AuthMiddleware;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::WithSession;
using routes::AuthRouteOptions;
using routes::AuthRoutes;
using routes::RegisterAuthRoutes;

namespace {

namespace sql = base::sqlite;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Stands in for the account service: it accepts one fixed token as an active account and answers
// nullopt for the rest, so device tokens and made-up ones have to be settled by the pairing store.
class OneAccount final : public AccountVerifier {
 public:
  std::optional<AccountClaims> ValidateAccountToken(const base::Context&,
                                                    std::string_view token) override {
    if (token != "brw_member") return std::nullopt;
    return AccountClaims{.active = true, .accountId = "acc-1"};
  }
};

// The pairing routes on a router behind the middleware, as the entry point
// wires them.
class AuthRoutesTest : public ::testing::Test {
 protected:
  // Empty options mean no owner check, no remote-access switch, no connection callback and no
  // active profile; a test that needs one of them calls build again.
  void SetUp() override { build({}); }
  // The handler borrows store_ and accounts_ and owns the option callbacks, so it goes before the
  // members it points into.
  void TearDown() override { handler_ = nullptr; }

  // May be called again in mid-test: the router and its options are replaced while store_ stays,
  // so a token paired earlier still works. The lambda's shared_ptr keeps the router alive once
  // this function returns. The ASSERT leaves this function alone, not the calling test, and then
  // handler_ keeps its former value.
  void build(AuthRouteOptions opts) {
    auto mux = std::make_shared<Router>();
    ASSERT_FALSE(RegisterAuthRoutes(*mux, store_.pairing(), std::move(opts)));
    handler_ =
        AuthMiddleware([mux](ResponseWriter& w, Request& r) { mux->Serve(w, r); }, store_.pairing(),
                       {.TrustedProxies = {"10.0.0.2"}, .Account = &accounts_});
  }

  // Takes the request by value because handlers receive it as a mutable reference; a test can send
  // the same Request twice without carrying over changes from the first run.
  ResponseRecorder serve(Request r) {
    ResponseRecorder rec;
    handler_(rec, r);
    return rec;
  }

  // A request from another machine on the LAN: neither the peer address nor the Host is loopback,
  // so it does not pass for the local console. An empty token leaves out the Authorization header
  // altogether.
  static Request remote(std::string_view method, std::string_view target,
                        std::string_view token = "", std::string body = "") {
    auto r = MakeRequest(method, target, std::move(body));
    r.remoteAddr = "192.168.1.20:50000";
    r.host = "192.168.1.5:8770";
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + std::string(token));
    return r;
  }

  // Mints from the console and claims from a device; the token.
  std::string pairDevice(std::string_view device = "phone") {
    auto code = mint();
    auto rec =
        serve(remote("POST", "/api/pair/claim", "",
                     R"({"code":")" + code + R"(","device":")" + std::string(device) + R"("})"));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return member(rec, "token");
  }
  // An unmodified MakeRequest counts as the local console, which is what lets this mint without a
  // token. A failure is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, and the result is then an empty string.
  std::string mint(std::string body = "") {
    auto rec = serve(MakeRequest("POST", "/api/pair", std::move(body)));
    EXPECT_EQ(rec.code(), 200) << rec.body();
    return member(rec, "code");
  }

  // A body that is not a JSON object gives an empty object, so member() then yields "" and the
  // comparison fails with a readable message.
  static base::JsonObject json(const ResponseRecorder& rec) {
    auto v = base::ParseJson(rec.body());
    if (!v || !v->is_object()) return {};
    return v->get_object();
  }
  static std::string member(const ResponseRecorder& rec, std::string_view key) {
    // The object needs a name here because v points into it and is read in the next statement.
    auto obj = json(rec);
    auto* v = obj.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }

  // The order of these members matters: store_ opens its files under dir_, so dir_ is built first
  // and removed last, and handler_, which borrows from the others, is destroyed first.
  TempDir dir_;
  testing::PairingDB store_{dir_.path()};
  OneAccount accounts_;
  Handler handler_;
};

TEST_F(AuthRoutesTest, ConsoleMintsAndDeviceClaims) {
  auto rec = serve(MakeRequest("POST", "/api/pair", R"({"label":"  Living room  "})"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sent().Get("Content-Type"), "application/json");
  auto body = json(rec);
  const std::string code = member(rec, "code");
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(body.at("ttlSeconds").as_int64(), 300);
  EXPECT_TRUE(body.at("expiresAt").is_string());

  // The code is sent as two groups of four with a dash, which must match the undashed form. The
  // body names no device, so the name checked below can come from nowhere but the label given at
  // minting, trimmed of its spaces; kind is trimmed too, and the unknown member is ignored.
  rec = serve(remote(
      "POST", "/api/pair/claim", "",
      R"({"code":")" + code.substr(0, 4) + "-" + code.substr(4) + R"(","kind":" tv ","extra":1})"));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const std::string token = member(rec, "token");
  EXPECT_EQ(token.size(), 64u);
  // Plain auto copies the object out; a reference would dangle, as json() returns a temporary.
  auto device = json(rec).at("device").as_object();
  EXPECT_EQ(device.at("name").as_string(), "Living room");
  EXPECT_EQ(device.at("kind").as_string(), "tv");
  // The cookie lives as long as the session (90 days), Secure only over TLS;
  // no cache keeps a session answer.
  EXPECT_EQ(rec.sent().Get("Set-Cookie"),
            "qx_session=" + token + "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(rec.sent().Get("Cache-Control"), "no-store");

  // The same code a second time, now without the dash: a successful claim uses the code up.
  auto again = remote("POST", "/api/pair/claim", "", R"({"code":")" + code + R"("})");
  rec = serve(again);
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(member(rec, "error"), "auth: invalid or expired pairing code");

  // The cookie alone now authenticates.
  auto viaCookie = remote("GET", "/api/session");
  viaCookie.headers.Set("Cookie", "qx_session=" + token);
  rec = serve(viaCookie);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.sent().Get("Cache-Control"), "no-store");
  EXPECT_FALSE(json(rec).at("local").as_bool());
  EXPECT_EQ(json(rec).at("session").as_object().at("deviceName").as_string(), "Living room");
}

TEST_F(AuthRoutesTest, ClaimCookieIsSecureBehindTLS) {
  auto code = mint();
  auto r = remote("POST", "/api/pair/claim", "", R"({"code":")" + code + R"("})");
  // This header makes isSecureRequest true, which puts Secure between HttpOnly and SameSite.
  r.headers.Set("X-Forwarded-Proto", "https");
  auto rec = serve(r);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sent().Get("Set-Cookie"),
            "qx_session=" + member(rec, "token") +
                "; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(AuthRoutesTest, ClaimRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // A body the handler cannot read gives 400 before Claim is called; a readable body with a wrong
  // or absent code reaches Claim and gives 401. The 5000-letter code passes the 4096-byte body
  // limit, so the JSON is cut inside the string and no longer parses.
  const Case cases[] = {
      {"no body", "", 400, "malformed request"},
      {"not json", "code=ABCD", 400, "malformed request"},
      {"not an object", R"(["ABCD"])", 400, "malformed request"},
      {"code not text", R"({"code":12345678})", 400, "malformed request"},
      {"cut off", R"({"code":")" + std::string(5000, 'A') + R"("})", 400, "malformed request"},
      {"unknown code", R"({"code":"ZZZZ-ZZZZ"})", 401, "auth: invalid or expired pairing code"},
      {"no code", R"({})", 401, "auth: invalid or expired pairing code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = remote("POST", "/api/pair/claim", "", c.body);
    r.remoteAddr = "192.168.1.30:1";  // these attempts must not use up another address's claims
    auto rec = serve(r);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(member(rec, "error"), c.error);
    EXPECT_FALSE(rec.sent().Has("Set-Cookie"));
  }
}

TEST_F(AuthRoutesTest, ClaimRateLimitAndDatabaseFailure) {
  // Twenty wrong codes are each answered with 401 and fill the allowance of 192.168.1.20. The next
  // claim gets 429 although its code is valid, so the limit is applied ahead of the code.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(serve(remote("POST", "/api/pair/claim", "", R"({"code":"WRONG"})")).code(), 401);
  }
  auto code = mint();
  auto rec = serve(remote("POST", "/api/pair/claim", "", R"({"code":")" + code + R"("})"));
  EXPECT_EQ(rec.code(), 429);
  EXPECT_EQ(member(rec, "error"), "auth: rate limited");

  (void)store_.db().Close();
  auto other = remote("POST", "/api/pair/claim", "", R"({"code":")" + code + R"("})");
  // A fresh address, as the exhausted one would get 429 again and hide the database error.
  other.remoteAddr = "192.168.1.31:1";
  rec = serve(other);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(member(rec, "error"), "could not create session");
}

TEST_F(AuthRoutesTest, WhoMayMint) {
  const std::string token = pairDevice();
  std::string seenUser;
  bool owner = false;
  base::Error checkErr;
  // The callback captures the locals by reference, so changing owner or checkErr later alters the
  // answer without another build; they must outlive the requests served.
  const AuthRouteOptions withOwnerCheck{
      .IsOwner = [&](const base::Context&, std::string_view user) -> base::Result<bool> {
        seenUser = std::string(user);
        if (checkErr) return checkErr;
        return owner;
      }};
  const std::string refusal = "pairing codes can only be minted from the trusted console";

  // Without an owner check no device mints.
  auto rec = serve(remote("POST", "/api/pair", token));
  EXPECT_EQ(rec.code(), 403);
  EXPECT_EQ(member(rec, "error"), refusal);

  build(withOwnerCheck);
  EXPECT_EQ(serve(remote("POST", "/api/pair", token)).code(), 403);
  EXPECT_EQ(seenUser, "owner");
  owner = true;
  rec = serve(remote("POST", "/api/pair", token));
  EXPECT_EQ(rec.code(), 200) << rec.body();
  // owner is still true here, so the refusal can come from nothing but the failed check.
  checkErr = base::Error::New("database is locked");
  EXPECT_EQ(serve(remote("POST", "/api/pair", token)).code(), 403);
  // With the check working and owner true again, the refusals below are due to the caller and not
  // to the owner check.
  checkErr = {};

  struct Case {
    const char* name;
    Request r;
  };
  // The peer is the address that build lists as a trusted proxy, and it reports a loopback client;
  // that must not turn a forwarded request into the console.
  auto proxied = MakeRequest("POST", "/api/pair");
  proxied.remoteAddr = "10.0.0.2:4000";
  proxied.headers.Set("X-Forwarded-For", "127.0.0.1");
  // Differs from a request that may mint in its Host alone.
  auto tunnel = MakeRequest("POST", "/api/pair");
  tunnel.host = "media.example.com";
  Case refused[] = {
      {"no token", remote("POST", "/api/pair")},
      {"unknown token", remote("POST", "/api/pair", "nope")},
      {"account token", remote("POST", "/api/pair", "brw_member")},
      {"forwarded for loopback", proxied},
      {"loopback tunnel with a public Host", tunnel},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    rec = serve(c.r);
    EXPECT_EQ(rec.code(), 403);
    EXPECT_EQ(member(rec, "error"), refusal);
  }
}

TEST_F(AuthRoutesTest, MintFailures) {
  // An undecodable body is no label, not an error.
  EXPECT_FALSE(mint("{not json").empty());
  // Together with the mint above this makes 30 from one address, so the next one is the 31st and
  // is limited.
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(mint().empty());
  auto rec = serve(MakeRequest("POST", "/api/pair"));
  EXPECT_EQ(rec.code(), 429);
  EXPECT_EQ(member(rec, "error"), "auth: rate limited");

  // 64 pending codes: the next mint (from other console addresses) is 503.
  auto fromConsole = [](int i) {
    auto r = MakeRequest("POST", "/api/pair");
    r.remoteAddr = "127.0.0." + std::to_string(2 + i / 20) + ":4000";
    r.host = "[::1]:8770";
    return r;
  };
  for (int i = 0; i < 34; ++i) ASSERT_EQ(serve(fromConsole(i)).code(), 200) << i;
  rec = serve(fromConsole(34));
  EXPECT_EQ(rec.code(), 503);
  EXPECT_EQ(member(rec, "error"), "auth: too many pending pairing codes; try again shortly");
}

TEST_F(AuthRoutesTest, Whoami) {
  auto rec = serve(MakeRequest("GET", "/api/session"));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"local\":true,\"session\":null}\n");

  rec = serve(remote("GET", "/api/session", "brw_member"));
  ASSERT_EQ(rec.code(), 200);
  auto session = json(rec).at("session").as_object();
  EXPECT_TRUE(session.at("id").as_string().starts_with("account-"));
  // An account session carries no expiry of its own here, and the unset time is written as this
  // zero date.
  EXPECT_EQ(session.at("expiresAt").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(session.contains("accountId")) << "account fields are never written";
}

TEST_F(AuthRoutesTest, WhoamiNamesTheActiveProfileOnlyWhenItCanTell) {
  AuthRouteOptions opts;
  opts.ActiveProfile = [](const Request& r) {
    return r.headers.Get("X-Profile-Id").empty() ? std::string("default") : r.headers.Get("X-Profile-Id");
  };
  build(std::move(opts));
  auto r = MakeRequest("GET", "/api/session");
  r.headers.Set("X-Profile-Id", "kids");
  auto rec = serve(std::move(r));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"local\":true,\"session\":null,\"activeProfile\":\"kids\"}\n");
  rec = serve(remote("GET", "/api/session", "brw_member"));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(json(rec).at("activeProfile").as_string(), "default");
  rec = serve(remote("GET", "/api/session", "no-such-token"));
  EXPECT_EQ(rec.code(), 401);
}

TEST_F(AuthRoutesTest, WhoamiWithoutTheMiddleware) {
  const std::string token = pairDevice();
  // Called without the middleware, the context holds no session, so handleWhoami has to verify the
  // bearer token itself. A missing token is verified as an empty string and ends in 401 like an
  // unknown one, while a closed database must give 500 and not look like a missing session.
  AuthRoutes routes(store_.pairing(), {});
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  const Case cases[] = {{"device", token, 200}, {"unknown", "nope", 401}, {"none", "", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = remote("GET", "/api/session", c.token);
    ResponseRecorder rec;
    routes.handleWhoami(rec, r);
    EXPECT_EQ(rec.code(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(member(rec, "error"), "no session");
    }
  }
  (void)store_.db().Close();
  auto r = remote("GET", "/api/session", token);
  ResponseRecorder rec;
  routes.handleWhoami(rec, r);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(member(rec, "error"), "auth check failed");
}

TEST_F(AuthRoutesTest, Revoke) {
  const std::string token = pairDevice();
  auto rec = serve(remote("POST", "/api/session/revoke", token));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"revoked\":true}\n");
  EXPECT_EQ(rec.sent().Get("Set-Cookie"), "qx_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(serve(remote("GET", "/api/session", token)).code(), 401);

  // Nothing stored to delete for the console or an account session; the
  // cookie is cleared all the same.
  rec = serve(MakeRequest("POST", "/api/session/revoke"));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"revoked\":false}\n");
  EXPECT_EQ(rec.sent().Get("Set-Cookie"), "qx_session=; Path=/; Max-Age=0; HttpOnly");
  auto account = remote("POST", "/api/session/revoke", "brw_member");
  // The clearing cookie gains Secure by the same test as the one set on claim.
  account.headers.Set("X-Forwarded-Proto", "https");
  rec = serve(account);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"revoked\":false}\n");
  EXPECT_EQ(rec.sent().Get("Set-Cookie"), "qx_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

TEST_F(AuthRoutesTest, RevokeFailure) {
  const std::string token = pairDevice();
  // With no EndConnections callback the handler skips looking up the session ID, so RevokeToken is
  // the call that meets the closed database.
  AuthRoutes routes(store_.pairing(), {});
  (void)store_.db().Close();
  auto r = remote("POST", "/api/session/revoke", token);
  ResponseRecorder rec;
  routes.handleRevoke(rec, r);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(member(rec, "error"), "revoke failed");
}

TEST_F(AuthRoutesTest, Rotate) {
  const std::string token = pairDevice();
  auto rec = serve(remote("POST", "/api/session/rotate", token));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const std::string fresh = member(rec, "token");
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, token);
  EXPECT_FALSE(member(rec, "expiresAt").empty());
  EXPECT_EQ(rec.sent().Get("Set-Cookie"),
            "qx_session=" + fresh + "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax");
  // Rotation replaces the token: the old one stops working at once, and the new one takes over.
  EXPECT_EQ(serve(remote("GET", "/api/session", token)).code(), 401);
  EXPECT_EQ(serve(remote("GET", "/api/session", fresh)).code(), 200);

  // The console has no session to rotate and an account session has the account prefix; both are
  // refused before the store is asked.
  for (auto r : {MakeRequest("POST", "/api/session/rotate"),
                 remote("POST", "/api/session/rotate", "brw_member")}) {
    rec = serve(r);
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(member(rec, "error"), "this session must be rotated by its account provider");
  }

  // A session that went away between the check and the rotation.
  AuthRoutes routes(store_.pairing(), {});
  // No token is needed, since rotation goes by the session ID in the context. The ID placed there
  // matches no stored session, so the handler's own check passes and RotateSession fails.
  auto r = remote("POST", "/api/session/rotate");
  auth::Session gone;
  gone.id = "gone";
  r.ctx = WithSession(r.ctx, gone);
  ResponseRecorder failed;
  routes.handleRotate(failed, r);
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(member(failed, "error"), "session rotation failed");
}

}  // namespace
}  // namespace orvane::server
