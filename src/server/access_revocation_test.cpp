// Taking a caller's access away ends what it still has open: the whole
// server behind the real authentication middleware and HTTP stack, with
// live-hub sockets of paired devices, a member and the console, and the
// owner's routes that revoke, disable and switch remote access off.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/json.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "server/auth_middleware.h"
#include "server/http_server.h"
#include "server/live_hub.h"
#include "server/routes_auth.h"
#include "server/server.h"
#include "server/testing/recorder.h"
#include "server/testing/ws_client.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;
using testing::WSClient;

constexpr std::string_view kRemoteHost = "nas.local:8770";

// Member account tokens: "brw_member" and "brw_member-<n>" all sign in as
// the member, each as a session of its own.
class MemberAccounts final : public AccountVerifier {
 public:
  std::optional<AccountClaims> ValidateAccountToken(const base::Context&,
                                                    std::string_view token) override {
    if (!token.starts_with("brw_member")) return std::nullopt;
    return AccountClaims{.active = true, .accountId = "acct-member", .email = "m@example.com"};
  }
};

class AccessRevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::Store::Open((tmp_.path() / "catalogue.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    server_ = New(store_.get(), nullptr, nullptr, nullptr, "test");
    auto pairing = auth::Auth::New(&store_->DB(), &store_->ReadDB());
    ASSERT_TRUE(pairing) << pairing.error().message();
    pairing_ = std::move(*pairing);
    server_->Pairing = pairing_.get();
    server_->liveHubForTest().setObserverForTest([this](std::string_view event) {
      std::lock_guard lk(mu_);
      ++events_[std::string(event)];
      cv_.notify_all();
    });

    // Wired as the entry point wires them.
    ASSERT_FALSE(RegisterAuthRoutes(outer_, *pairing_, server_->authRouteOptions()));
    ASSERT_FALSE(outer_.Handle("/", server_->Handler()));
    AuthMiddlewareOptions opts = server_->authMiddlewareOptions();
    opts.Account = &accounts_;
    handler_ = AuthMiddleware([this](ResponseWriter& w, Request& r) { outer_.Serve(w, r); },
                              *pairing_, std::move(opts));

    const base::Context ctx = base::Context::Background();
    auto member = store_->household().CreateUser(
        ctx, core::User{.id = "member", .accountId = "acct-member", .displayName = "M"});
    ASSERT_TRUE(member) << member.error().message();
    // A member with no library may not open the hub at all.
    auto lib = store_->DB().Exec(
        ctx,
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at)"
        " VALUES ('lib','Shared','music','music','t','t')");
    ASSERT_TRUE(lib) << lib.error().message();
    auto grants = store_->household().ReplaceLibraryGrants(
        ctx, "member", {core::LibraryGrant{.libraryId = "lib", .canView = true}});
    ASSERT_TRUE(grants) << grants.error().message();
    for (auto* device : {&tablet_, &phone_}) {
      auto code = pairing_->NewPairingCode("127.0.0.1", "");
      ASSERT_TRUE(code) << code.error().message();
      auto claimed = pairing_->Claim(ctx, "192.168.1.20", code->code,
                                     device == &tablet_ ? "tablet" : "phone", "web");
      ASSERT_TRUE(claimed) << claimed.error().message();
      *device = std::move(*claimed);
    }

    auto http = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"},
                                   [this](ResponseWriter& w, Request& r) { handler_(w, r); });
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
  }

  void TearDown() override {
    if (http_) EXPECT_FALSE(http_->Shutdown(5s));
    if (server_) server_->Shutdown();
    server_.reset();
    pairing_.reset();
  }

  bool waitEvents(const std::string& event, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return events_[event] >= n; });
  }
  int events(const std::string& event) {
    std::lock_guard lk(mu_);
    return events_[event];
  }

  // A socket of the caller with token (the console when empty), its
  // registration or refusal awaited; subscribed to "scan" when registered.
  std::unique_ptr<WSClient> open(const std::string& token, bool* registered = nullptr) {
    const int before = events("registered") + events("refused");
    const int joined = events("registered");
    auto c = std::make_unique<WSClient>(http_->Addr());
    const auto answer = token.empty()
                            ? c->Upgrade("/ws", "localhost")
                            : c->Upgrade("/ws?access_token=" + token, std::string(kRemoteHost));
    EXPECT_EQ(answer.status, 101) << token << ": " << answer.body;
    {
      std::unique_lock lk(mu_);
      EXPECT_TRUE(cv_.wait_for(
          lk, 10s, [&] { return events_["registered"] + events_["refused"] > before; }));
    }
    const bool ok = events("registered") > joined;
    if (registered != nullptr) *registered = ok;
    if (ok) {
      const int messages = events("message");
      c->SendText(R"({"subscribe":["scan","progress"]})");
      EXPECT_TRUE(waitEvents("message", messages + 1));
    }
    return c;
  }

  // An answer of the whole stack to an in-process request, as the console
  // or with a bearer token from the household's network.
  ResponseRecorder serve(std::string_view method, std::string_view target, std::string body,
                         const std::string& token = "") {
    Request r = MakeRequest(method, target, std::move(body));
    if (token.empty()) {
      r.remoteAddr = "127.0.0.1:50000";
      r.host = "localhost:8770";
    } else {
      r.remoteAddr = "192.168.1.20:50000";
      r.host = std::string(kRemoteHost);
      r.headers.Set("Authorization", "Bearer " + token);
    }
    r.headers.Set("Host", r.host);
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // The connection was ended by the server (and did not merely go quiet).
  static bool closedByServer(WSClient& c) {
    while (c.ReadText()) {
    }
    return !c.timedOut();
  }
  // The socket still receives what is published.
  bool stillReceives(WSClient& c) {
    server_->liveHubForTest().Publish("scan", base::JsonValue("still here"));
    auto text = c.ReadText();
    return text && text->find("still here") != std::string::npos;
  }

  TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<auth::Auth> pairing_;
  MemberAccounts accounts_;
  Router outer_;
  Handler handler_;
  std::unique_ptr<HTTPServer> http_;
  auth::ClaimResult tablet_, phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> events_;  // guarded by mu_
};

struct Revocation {
  const char* name;
  // The owner's (or the tablet's own) request that takes access away.
  std::function<ResponseRecorder(AccessRevocationTest&)> act;
  bool tabletEnds, phoneEnds, memberEnds;
};

class AccessRevocationCases : public AccessRevocationTest,
                              public ::testing::WithParamInterface<Revocation> {
 public:
  // The fixture's helpers, for the table's actions.
  ResponseRecorder call(std::string_view method, std::string target, std::string body,
                        const std::string& token = "") {
    return serve(method, target, std::move(body), token);
  }
  const auth::ClaimResult& tablet() const { return tablet_; }
};

TEST_P(AccessRevocationCases, TheAffectedSocketsCloseAndTheOthersStay) {
  const Revocation& c = GetParam();
  auto console = open("");
  auto tablet = open(tablet_.token);
  auto phone = open(phone_.token);
  auto member = open("brw_member");
  ASSERT_EQ(events("registered"), 4);

  auto answer = c.act(*this);
  ASSERT_EQ(answer.code(), 200) << answer.body();

  EXPECT_TRUE(stillReceives(*console));
  for (auto [name, socket, ends] : {std::tuple{"tablet", tablet.get(), c.tabletEnds},
                                    std::tuple{"phone", phone.get(), c.phoneEnds}}) {
    if (ends) {
      EXPECT_TRUE(closedByServer(*socket)) << name;
    } else {
      EXPECT_TRUE(stillReceives(*socket)) << name;
    }
  }
  if (c.memberEnds) {
    EXPECT_TRUE(closedByServer(*member));
  } else {
    // A member gets progress frames only; its socket is open when the
    // server answers the client's close.
    member->SendClose(1000);
    auto reply = member->Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, WSClient::kClose);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Revocations, AccessRevocationCases,
    ::testing::Values(
        Revocation{"DeletedDevice",
                   [](AccessRevocationTest& t) {
                     auto& self = static_cast<AccessRevocationCases&>(t);
                     return self.call("DELETE", "/api/devices/" + self.tablet().device.id, "");
                   },
                   true, false, false},
        Revocation{"RevokedSession",
                   [](AccessRevocationTest& t) {
                     auto& self = static_cast<AccessRevocationCases&>(t);
                     return self.call("POST", "/api/session/revoke", "", self.tablet().token);
                   },
                   true, false, false},
        Revocation{"DisabledMember",
                   [](AccessRevocationTest& t) {
                     return static_cast<AccessRevocationCases&>(t).call(
                         "PATCH", "/api/users/member", R"({"disabled":true})");
                   },
                   false, false, true},
        Revocation{"RemoteAccessOff",
                   [](AccessRevocationTest& t) {
                     return static_cast<AccessRevocationCases&>(t).call(
                         "PUT", "/api/remote-access", R"({"enabled":false})");
                   },
                   true, true, true}),
    [](const ::testing::TestParamInfo<Revocation>& info) { return info.param.name; });

TEST_F(AccessRevocationTest, AClaimFromElsewhereIsRefusedWhileRemoteAccessIsOff) {
  ASSERT_EQ(serve("PUT", "/api/remote-access", R"({"enabled":false})").code(), 200);
  for (bool console : {false, true}) {
    auto code = pairing_->NewPairingCode("127.0.0.1", "");
    ASSERT_TRUE(code) << code.error().message();
    Request r = MakeRequest("POST", "/api/pair/claim", R"({"code":")" + code->code + R"("})");
    r.remoteAddr = console ? "127.0.0.1:50000" : "192.168.1.20:50000";
    r.host = console ? "localhost:8770" : std::string(kRemoteHost);
    r.headers.Set("Host", r.host);
    ResponseRecorder w;
    handler_(w, r);
    if (console) {
      EXPECT_EQ(w.code(), 200) << w.body();
      EXPECT_NE(w.body().find("\"token\""), std::string::npos);
    } else {
      EXPECT_EQ(w.code(), 403);
      EXPECT_NE(w.body().find("remote access is disabled by the server owner"), std::string::npos)
          << w.body();
      EXPECT_FALSE(w.sent().Has("Set-Cookie"));
    }
  }
}

TEST_F(AccessRevocationTest, OneMembersSocketsLeaveRoomForTheOwner) {
  auto owner = open(tablet_.token);
  std::vector<std::unique_ptr<WSClient>> member;
  int joined = 0;
  // One session, then many sessions of the same user.
  for (int i = 0; i < 300; ++i) {
    bool registered = false;
    member.push_back(open(i < 20 ? "brw_member" : "brw_member-" + std::to_string(i / 4),
                          &registered));
    joined += registered ? 1 : 0;
  }
  // Eight of the first session's, then the rest of the user's share.
  EXPECT_EQ(joined, static_cast<int>(Hub::kMaxClientsPerUser));
  EXPECT_TRUE(stillReceives(*owner));
  bool registered = false;
  auto console = open("", &registered);
  EXPECT_TRUE(registered);
  auto phone = open(phone_.token, &registered);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(stillReceives(*phone));
}

TEST_F(AccessRevocationTest, AnOwnerSocketStopsGettingFramesOnceItsUserIsNoLongerAnOwner) {
  // An account owner: a user of role owner, signed in with the member's
  // account, seen as such on every frame.
  auto made = store_->household().UpdateUser(
      base::Context::Background(),
      core::User{.id = "member", .accountId = "acct-member", .displayName = "M", .role = "owner"});
  ASSERT_TRUE(made) << made.error().message();
  auto owner = open("brw_member");
  ASSERT_TRUE(stillReceives(*owner));
  ASSERT_EQ(serve("PATCH", "/api/users/member", R"({"role":"member"})").code(), 200);
  server_->liveHubForTest().Publish("scan", base::JsonValue("after the change"));
  owner->SendClose(1000);
  // The first thing the socket gets now is the answer to its close.
  auto next = owner->Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->opcode, WSClient::kClose) << next->payload;
}

}  // namespace
}  // namespace orvane::server
