// The account routes by kind of caller, and an account token end to end:
// the real authentication middleware with this client as its verifier and
// the Server's account-user resolution.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "accounts/testing_service.h"
#include "auth/auth.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/access/auth_middleware.h"
#include "server/http/session_context.h"
#include "server/server.h"
#include "testsupport/wait_until.h"

namespace orvane::accounts {
namespace {

using server::testing::MakeRequest;
using server::testing::ResponseRecorder;
using testing::jsonReply;
using testing::ServerRequest;

// Returns "" when the body is not a JSON object or has no error key, so an empty error in a test
// table stands for a reply without one.
std::string errorOf(const ResponseRecorder& w) {
  auto v = base::ParseJson(w.body());
  if (!v || !v->is_object() || !v->get_object().contains("error")) return "";
  return std::string(v->get_object().at("error").get_string());
}

// Calls the router directly. The caller's identity, which the authentication middleware would
// leave in the request context, is put there by console() and session().
class RoutesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // Stored before make(), so the client starts out linked as srv-1.
    storeCredential("srv-1");
    client_ = make();
    RouteOptions opts;
    opts.IsOwner = [](const base::Context&, std::string_view userId) -> base::Result<bool> {
      return userId == "owner";
    };
    ASSERT_FALSE(RegisterRoutes(mux_, *client_, std::move(opts)));
  }

  // Takes the request by value because Serve needs one it can modify, while the rows of the test
  // tables are const.
  ResponseRecorder serve(server::http::Request r) {
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  static server::http::Request console(std::string_view target) {
    auto r = MakeRequest("GET", target);
    r.ctx = server::http::WithConsole(r.ctx);
    return r;
  }
  static server::http::Request session(std::string_view target, std::string userId) {
    auto r = MakeRequest("GET", target);
    r.ctx =
        server::http::WithSession(r.ctx, auth::Session{.id = "s-1", .userId = std::move(userId)});
    return r;
  }

  // Declared before mux_, so the router and its handlers, which refer to the client, are destroyed
  // first.
  std::unique_ptr<Client> client_;
  server::http::Router mux_;
};

// An owner's session is enough for the friends list but not for linking, which is refused to
// everyone away from the console.
TEST_F(RoutesTest, CallersAndRefusals) {
  service_.on("GET /api/steam/friends", [](const ServerRequest&) {
    return jsonReply(200, R"({"friends":[{"steamId":"1","name":"A"}]})");
  });
  const struct {
    server::http::Request req;
    int status;
    std::string error;
  } cases[] = {
      {session("/api/account/link/start", "owner"), 403,
       "account linking is restricted to the local console"},
      {session("/api/account/link/status", "owner"), 403,
       "account linking is restricted to the local console"},
      {session("/api/account/steam/friends", "member"), 403, "owner access is required"},
      {session("/api/account/steam/friends", "owner"), 200, ""},
      {console("/api/account/steam/friends"), 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.req.target + " " + tc.error);
    auto w = serve(tc.req);
    EXPECT_EQ(w.code(), tc.status) << w.body();
    EXPECT_EQ(errorOf(w), tc.error);
    EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
    // The service sent no avatarUrl, and the key is left out of the reply instead of being written
    // empty. The body ends with a newline.
    if (tc.status == 200) EXPECT_EQ(w.body(), R"({"friends":[{"steamId":"1","name":"A"}]})" "\n");
  }
  // Only the two accepted callers reached the service; the member was turned away before any
  // request was made.
  EXPECT_EQ(service_.count("GET /api/steam/friends"), 2);

  service_.on("GET /api/steam/friends",
              [](const ServerRequest&) { return jsonReply(200, R"({"friends":[]})"); });
  // An empty list must come out as [] and not as null.
  EXPECT_EQ(serve(console("/api/account/steam/friends")).body(), R"({"friends":[]})" "\n");
}

// The requests carry the console mark, so the console check would let them through and only the
// cross-site check can refuse them. Either header is enough by itself, and the refusal comes
// before the service is asked for a link.
TEST_F(RoutesTest, LinkStartRefusesForeignPages) {
  for (auto [header, value] : {std::pair{"Origin", "https://evil.example"},
                               std::pair{"Sec-Fetch-Site", "cross-site"}}) {
    SCOPED_TRACE(header);
    auto r = console("/api/account/link/start");
    r.headers.Set(header, value);
    auto w = serve(r);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(errorOf(w), "cross-site request rejected");
  }
  EXPECT_EQ(service_.count("POST /api/link/start"), 0);
}

TEST_F(RoutesTest, LinkStartAndStatus) {
  service_.on("POST /api/link/start", [](const ServerRequest&) {
    return jsonReply(200, R"({"code":"K-1","pollToken":"p","verifyUrl":"https://v",
      "expiresAt":"2023-11-14T22:23:20Z","interval":2})");
  });
  // A poll that ends the attempt at once.
  service_.on("POST /api/link/poll",
              [](const ServerRequest&) { return jsonReply(200, R"({"status":"expired"})"); });
  // Taken before any attempt: the client is linked from the stored credential, and there is
  // neither a code nor a lastError.
  auto status = serve(console("/api/account/link/status"));
  EXPECT_EQ(status.body(), R"({"origin":")" + service_.origin() +
                               R"(","serverName":"Den","linked":true,"serverId":"srv-1","pending":false})"
                               "\n");

  // The service's expiry lies 10 minutes after the test clock's start.
  auto w = serve(console("/api/account/link/start"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"origin":")" + service_.origin() +
                          R"(","code":"K-1","verifyUrl":"https://v","expiresAt":"2023-11-14T22:23:20Z"})"
                          "\n");
  ASSERT_TRUE(log_.waitFor("expired before approval")) << log_.all();
  // The status request below must see an attempt that has ended, so the test waits for the done
  // flag as well as for the log line.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return client_->Link()->done; }))
      << "the link task had not recorded its end after 60 s";
  status = serve(console("/api/account/link/status"));
  auto v = base::ParseJson(status.body());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_object().at("pending").as_bool(), false);
  EXPECT_EQ(v->get_object().at("lastError").get_string(), "link expired before approval");
  // The code is shown only while the attempt is pending.
  EXPECT_FALSE(v->get_object().contains("code"));

  // The previous attempt is over, so this start is not answered with the old code but reaches the
  // service. Its 500 becomes a 502 here, with the client's message as the error.
  service_.on("POST /api/link/start", [](const ServerRequest&) { return jsonReply(500, "{}"); });
  w = serve(console("/api/account/link/start"));
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(errorOf(w), "accounts: link start: 500 Error from " + service_.origin());
}

// --- end to end ---

class AccountSignInTest : public testing::ServiceTest {
 protected:
  // Builds the chain a request passes through: the authentication middleware, then outer_, then
  // the Server's handler. The store comes first because the Server and the pairing are built on
  // it. The middleware has the token checked by client_ and turns the resulting claims into a user
  // through the Server's access part.
  void SetUp() override {
    auto store = graph::OpenTestStore((dir_.path() / "catalogue.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    server_ = server::New(store_.get(), nullptr, nullptr, nullptr, "test");
    auto pairing = auth::Auth::New(&store_->DB(), &store_->ReadDB());
    ASSERT_TRUE(pairing) << pairing.error().message();
    pairing_ = std::move(*pairing);

    storeCredential("srv-1");
    client_ = make();
    ASSERT_FALSE(outer_.Handle("/", server_->Handler()));
    server::access::AuthMiddlewareOptions opts;
    // A plain pointer, as is the one to the Server captured below. Both objects must be alive
    // whenever handler_ is called.
    opts.Account = client_.get();
    opts.ResolveAccountUser = [srv = server_.get()](const base::Context& ctx,
                                                    const server::access::AccountClaims& claims) {
      return srv->shared().access.ResolveAccountUser(ctx, claims);
    };
    handler_ = server::access::AuthMiddleware(
        [this](server::http::ResponseWriter& w, server::http::Request& r) { outer_.Serve(w, r); },
        *pairing_, std::move(opts));

    const base::Context ctx = base::Context::Background();
    // Two libraries, of which the member is granted only lib-shared. lib-private is there so that
    // a missing filter would show.
    for (const char* sql :
         {"INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
          " ('lib-shared','Shared','music','music','t','t'),"
          " ('lib-private','Private','music','music','t','t')"}) {
      auto res = store_->DB().Exec(ctx, sql);
      ASSERT_TRUE(res) << res.error().message();
    }
    // The accountId has to equal the one the validate handler returns for brw_member, since it is
    // what ties the claims to this user.
    auto member = store_->household().CreateUser(
        ctx, core::User{.id = "member", .accountId = "acct-member", .displayName = "M"});
    ASSERT_TRUE(member) << member.error().message();
    auto grants = store_->household().ReplaceLibraryGrants(
        ctx, "member", {core::LibraryGrant{.libraryId = "lib-shared", .canView = true}});
    ASSERT_TRUE(grants) << grants.error().message();

    service_.on("POST /api/token/validate", [](const ServerRequest& r) {
      if (r.Header("Authorization") != "Bearer brw_member") return jsonReply(401, "{}");
      return jsonReply(200, R"({"active":true,"accountId":"acct-member","subject":"sub-m"})");
    });
    // An empty list means the member does not own this server, so the grants decide what it sees.
    service_.on("GET /api/servers",
                [](const ServerRequest&) { return jsonReply(200, R"({"servers":[]})"); });
  }
  // Takes things down in the reverse order of their use, closing the store last because the Server
  // and the pairing work on it. The null checks are needed because TearDown also runs when an
  // assertion in SetUp failed halfway. handler_ still refers to the destroyed objects, so no
  // request may follow.
  void TearDown() override {
    client_.reset();
    if (server_) server_->Shutdown();
    server_.reset();
    pairing_.reset();
    if (store_) (void)store_->Close();
  }

  // Sends the request from a LAN address instead of loopback, with the bearer token as its only
  // credential.
  ResponseRecorder get(std::string_view target, std::string token) {
    auto r = MakeRequest("GET", target);
    r.remoteAddr = "192.168.1.20:50000";
    r.host = "nas.local:8770";
    r.headers.Set("Host", r.host);
    r.headers.Set("Authorization", "Bearer " + token);
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<auth::Auth> pairing_;
  std::unique_ptr<Client> client_;
  server::http::Router outer_;
  server::http::Handler handler_;
};

TEST_F(AccountSignInTest, MemberSeesOnlyGrantedLibraries) {
  auto w = get("/api/libraries", "brw_member");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::ParseJson(w.body());
  ASSERT_TRUE(v && v->is_array()) << w.body();
  // Exactly one entry: lib-private must be absent from the list, not merely marked as closed.
  ASSERT_EQ(v->get_array().size(), 1u) << w.body();
  EXPECT_EQ(v->get_array()[0].get_object().at("id").get_string(), "lib-shared");

  EXPECT_EQ(get("/api/libraries", "brw_member").code(), 200);

  // This token has the right prefix, so it is not refused locally but sent to the service. Its 401
  // there is the second of the two validations counted below; the other belongs to the member's
  // first request.
  auto refused = get("/api/libraries", "brw_stranger");
  EXPECT_EQ(refused.code(), 401);
  EXPECT_EQ(errorOf(refused), "invalid or revoked session");
  // The sign-in asked the service once; the second request came from the
  // cache.
  EXPECT_EQ(service_.count("POST /api/token/validate"), 2);
}

}  // namespace
}  // namespace orvane::accounts
