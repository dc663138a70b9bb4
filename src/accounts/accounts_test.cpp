// The account client against a fake service on loopback: origins, the
// credential file, linking, announce and access sync, token validation and
// Steam friends.
#include "accounts/accounts.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/testing_service.h"
#include "server/http/session_context.h"
#include "testsupport/wait_until.h"

namespace orvane::accounts {
namespace {

using testing::jsonReply;
using testing::ServerRequest;
using testing::ServiceTest;

TEST(NormalizeOrigin, SchemeAndTrailingSlash) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"accounts.example", "https://accounts.example"},
      {"  accounts.example/ ", "https://accounts.example"},
      {"https://accounts.example/", "https://accounts.example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeOrigin(c.in), c.want);
  }
}

TEST(ClientNew, AcceptsHttpsAndLoopbackHttpOnly) {
  server::testing::TempDir dir;
  const std::string path = (dir.path() / "account.json").string();
  for (const char* ok : {"accounts.example", "https://accounts.example:8443", "http://127.0.0.1:9",
                         "http://localhost:9", "http://[::1]:9"}) {
    SCOPED_TRACE(ok);
    auto c = Client::New({.origin = ok, .tokenPath = path});
    ASSERT_TRUE(c) << c.error().message();
    // No credential file exists in the fresh temporary directory, so the client starts unlinked.
    // With no name in the options it falls back to "Orvane server".
    EXPECT_FALSE((*c)->Linked());
    EXPECT_EQ((*c)->serverName(), "Orvane server");
  }
  const struct {
    Options opts;
    std::string want;
  } bad[] = {
      {{.origin = "  ", .tokenPath = path}, "accounts: empty origin"},
      {{.origin = "accounts.example", .tokenPath = " "}, "accounts: empty token path"},
      {{.origin = "http://accounts.example", .tokenPath = path},
       "accounts: bad origin \"http://accounts.example\": plain http is allowed only for a "
       "loopback host; use https"},
      {{.origin = "http://192.168.1.4:80", .tokenPath = path}, "accounts: bad origin"},
      {{.origin = "https://bad host", .tokenPath = path}, "accounts: bad origin"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.opts.origin);
    auto got = Client::New(c.opts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

// A client reads the credential file when it is built, so each case rewrites the file and calls
// make() again instead of reusing the first client.
TEST_F(ServiceTest, StoredCredentialIsCheckedAgainstTheOrigin) {
  storeCredential("srv-9");
  auto linked = make();
  EXPECT_TRUE(linked->Linked());
  EXPECT_EQ(linked->ServerID(), "srv-9");

  // An empty origin is accepted; another service's origin or a broken file
  // is not (and the file stays).
  testing::writeFile(tokenPath(), R"({"token":"t"})");
  EXPECT_TRUE(make()->Linked());
  testing::writeFile(tokenPath(), R"({"token":"t","origin":"https://other.example"})");
  EXPECT_FALSE(make()->Linked());
  EXPECT_TRUE(log_.contains("stored credential is for https://other.example, not " +
                            service_.origin() + " \u2014 ignoring it (re-link needed)"));
  // The three bodies are cut-off JSON, a token of blanks only and a token that is a number. Each
  // leaves the client unlinked but able to run.
  for (const char* broken : {"{", R"({"token":"  "})", R"({"token":7})"}) {
    SCOPED_TRACE(broken);
    testing::writeFile(tokenPath(), broken);
    EXPECT_FALSE(make()->Linked());
  }
  EXPECT_TRUE(log_.contains("ignoring malformed credential file " + tokenPath().string()));
  EXPECT_TRUE(std::filesystem::exists(tokenPath()));
}

// Walks through one whole link: StartLink returns the code straight away, a background task polls
// until the service approves, and the token then lands both in the client and in the credential
// file.
TEST_F(ServiceTest, LinkApprovalStoresAPrivateCredential) {
  service_.on("POST /api/link/start", [](const ServerRequest&) {
    // Two values here force fallbacks: the unreadable expiresAt makes the client assume ten
    // minutes from now, and interval 0 is raised to one second between polls.
    return jsonReply(200, R"({"code":"ABCD-1234","pollToken":"poll-1",
      "verifyUrl":"https://acct.example/link","expiresAt":"not a time","interval":0})");
  });
  // The handler counts while the test body reads, hence the atomic. Polls 1 and 2 answer "pending"
  // and poll 3 approves, which is why the count is exactly 3 below.
  std::atomic<int> polls{0};
  service_.on("POST /api/link/poll", [&](const ServerRequest& r) {
    EXPECT_EQ(r.body, R"({"pollToken":"poll-1"})");
    if (++polls < 3) return jsonReply(200, R"({"status":"pending"})");
    return jsonReply(200, R"({"status":"approved","token":"srv-token","tokenName":"Den box"})");
  });
  auto c = make();
  // Read before the link starts, because expiresAt is compared for equality with this moment plus
  // ten minutes.
  const base::Time started = clock_.now();
  auto link = c->StartLink(bg);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->code, "ABCD-1234");
  EXPECT_EQ(link->verifyUrl, "https://acct.example/link");
  EXPECT_TRUE(link->expiresAt.Equal(started.Add(std::chrono::minutes(10))));
  EXPECT_EQ(service_.last("POST /api/link/start").body, R"({"name":"Den"})");

  // Approval happens on the background task. The checks on the poll count, the client's state and
  // the file must come after this wait.
  ASSERT_TRUE(log_.waitFor("linked to")) << log_.all();
  EXPECT_TRUE(log_.contains("linked to " + service_.origin() + " as \"Den box\""));
  EXPECT_EQ(polls.load(), 3);
  for (auto d : sleeps()) EXPECT_EQ(d, std::chrono::seconds(1));  // interval 0: every second
  EXPECT_TRUE(c->Linked());
  // Approval brings a token but no server id; the id is learned from the first announce reply. The
  // stored file likewise has no serverId key at this point, not an empty one.
  EXPECT_EQ(c->ServerID(), "");
  ASSERT_TRUE(c->Link());
  EXPECT_TRUE(c->Link()->done);
  EXPECT_EQ(c->Link()->error, "");

  // The file holds the bearer token in plain text, so only its owner may read or write it, and the
  // directory is closed to others too.
  EXPECT_EQ(testing::modeOf(tokenPath()), 0600u);
  EXPECT_EQ(testing::modeOf(tokenPath().parent_path()), 0700u);
  auto stored = base::ParseJson(testing::readFile(tokenPath()));
  ASSERT_TRUE(stored);
  const auto& o = stored->get_object();
  EXPECT_EQ(o.at("token").get_string(), "srv-token");
  EXPECT_EQ(o.at("origin").get_string(), service_.origin());
  EXPECT_EQ(o.at("tokenName").get_string(), "Den box");
  EXPECT_FALSE(o.contains("serverId"));
  // Pins the layout on disk: indented by two spaces, with the token as the first key.
  EXPECT_TRUE(testing::readFile(tokenPath()).starts_with("{\n  \"token\": "));

  // Neither the code nor any token reaches the log.
  const std::string lines = log_.all();
  EXPECT_EQ(lines.find("ABCD-1234"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("srv-token"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("poll-1"), std::string::npos) << lines;
}

// Holds the first poll wait until the test lets it go.
class HeldPollTest : public ServiceTest {
 protected:
  // The link task waits between polls through this hook. Blocking here keeps the attempt pending
  // for as long as the test needs, and the wait is then handed to the base fixture, so sleeps()
  // still sees its length. Once go_ is set the shared future stays ready, so later waits pass the
  // gate at once.
  base::Error sleep(const base::Context& ctx, base::Duration d) override {
    release_.wait();
    return ServiceTest::sleep(ctx, d);
  }
  // Must stay declared before release_: members are initialized in declaration order, and release_
  // takes its future from this promise, which can be done only once.
  std::promise<void> go_;
  std::shared_future<void> release_ = go_.get_future().share();
};

TEST_F(HeldPollTest, PendingLinkIsReusedAndExpiryEndsIt) {
  std::atomic<int> starts{0};
  service_.on("POST /api/link/start", [&](const ServerRequest&) {
    // The number in the code tells which start request produced it: CODE-1 for the first, CODE-2
    // for the second.
    const int n = ++starts;
    return jsonReply(200, R"({"code":"CODE-)" + std::to_string(n) +
                              R"(","pollToken":"p","verifyUrl":"https://v","interval":5})");
  });
  service_.on("POST /api/link/poll",
              [](const ServerRequest&) { return jsonReply(200, R"({"status":"expired"})"); });
  auto c = make();
  auto first = c->StartLink(bg);
  ASSERT_TRUE(first) << first.error().message();
  auto again = c->StartLink(bg);
  ASSERT_TRUE(again) << again.error().message();
  // While an attempt is pending, StartLink hands back that attempt. The same code and a start
  // count still at 1 show that the service was not asked a second time.
  EXPECT_EQ(again->code, first->code);
  EXPECT_EQ(starts.load(), 1);

  // Lets the held wait return. The task then polls for the first time and is told "expired".
  go_.set_value();
  ASSERT_TRUE(log_.waitFor("expired before approval")) << log_.all();
  ASSERT_TRUE(c->Link());
  // The task records the end just before the log line; wait for it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->Link()->done; }))
      << "the link task had not recorded its end after 60 s";
  EXPECT_EQ(c->Link()->error, "link expired before approval");
  // The interval from the start reply already applies to the wait before the first poll, not just
  // between polls.
  EXPECT_EQ(sleeps().front(), std::chrono::seconds(5));
  EXPECT_FALSE(c->Linked());

  // An attempt that has ended is not reused, so this call goes to the service again and gets a new
  // code.
  auto next = c->StartLink(bg);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->code, "CODE-2");
  EXPECT_EQ(starts.load(), 2);
}

// The rows cover a failed status, a body that does not decode and a reply without pollToken. One
// client serves all three: a failed start leaves no attempt behind, so the next row reaches the
// service again and Link() is still empty at the end.
TEST_F(ServiceTest, LinkStartErrors) {
  auto c = make();
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {503, "{}", "accounts: link start: 503 Error from " + service_.origin()},
      {200, "[1", "accounts: link start decode: "},
      {200, R"({"code":"c","verifyUrl":"v"})",
       "accounts: link start reply missing code/pollToken/verifyUrl"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    service_.on("POST /api/link/start",
                [&](const ServerRequest&) { return jsonReply(tc.status, tc.body); });
    auto got = c->StartLink(bg);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(tc.want)) << got.error().message();
  }
  EXPECT_FALSE(c->Link());
}

// AnnounceOnce returns the interval the service asks for, or nothing when the interval is 0 or the
// announce fails. A server id in the reply is written back to the credential file, so a client
// built later knows it without announcing.
TEST_F(ServiceTest, AnnounceLearnsAndPersistsTheServerId) {
  storeCredential();
  acceptAnnounce("srv-1", 0);
  auto c = make();
  EXPECT_EQ(c->AnnounceOnce(bg, "https://den.example"), std::nullopt);  // interval 0: none
  EXPECT_EQ(c->ServerID(), "srv-1");
  auto req = service_.last("POST /api/servers/announce");
  EXPECT_EQ(req.Header("Authorization"), "Bearer srv-token");
  EXPECT_EQ(req.body, R"({"name":"Den","url":"https://den.example","version":"1.2.3"})");
  auto stored = base::ParseJson(testing::readFile(tokenPath()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get_object().at("serverId").get_string(), "srv-1");
  EXPECT_EQ(testing::modeOf(tokenPath()), 0600u);

  acceptAnnounce("srv-1", 90);
  EXPECT_EQ(c->AnnounceOnce(bg, ""), std::chrono::seconds(90));

  // The reply body is padded with blanks on purpose: the log line expected below shows it trimmed.
  service_.on("POST /api/servers/announce",
              [](const ServerRequest&) { return jsonReply(500, R"(  {"error":"busy"}  )"); });
  EXPECT_EQ(c->AnnounceOnce(bg, ""), std::nullopt);
  EXPECT_TRUE(log_.contains(R"(orvane account: announce 500 Error: {"error":"busy"})"))
      << log_.all();
  // A 500 is only logged and the link stays. It takes a 401 to remove it, as
  // RevokedLinkUnlinksAndWipesTheCache shows.
  EXPECT_TRUE(c->Linked());
}

// The access sync rides on the announce. Each AnnounceOnce asks the configured callback for the
// projection and sends it only if its digest differs from the last one sent successfully. The
// request count therefore goes 1, 1, 2, 3 and, after one failure and its retry, 5.
TEST_F(ServiceTest, AccessSyncRunsOnlyWhenTheProjectionChanges) {
  storeCredential();
  acceptAnnounce();
  auto c = make();
  std::mutex mu;
  // The second field of the invitation is empty and is left out of the request, which carries just
  // the email.
  ServerAccessProjection household{{"acct-a"}, {{"x@example.com", ""}}};
  c->ConfigureServerAccess([&](const base::Context&) -> base::Result<ServerAccessProjection> {
    // The callback reads household under the same lock that the test takes to replace it.
    std::lock_guard lock(mu);
    return household;
  });
  const std::string route = "PUT /api/servers/access";

  (void)c->AnnounceOnce(bg, "");
  EXPECT_EQ(service_.count(route), 1);
  auto req = service_.last(route);
  EXPECT_EQ(req.Header("Authorization"), "Bearer srv-token");
  EXPECT_EQ(req.body, R"({"accountIds":["acct-a"],"invitations":[{"email":"x@example.com"}]})");

  (void)c->AnnounceOnce(bg, "");
  EXPECT_EQ(service_.count(route), 1);  // unchanged household

  c->RefreshServerAccess();  // forgets the digest: the same projection goes again
  (void)c->AnnounceOnce(bg, "");
  EXPECT_EQ(service_.count(route), 2);

  {
    std::lock_guard lock(mu);
    household = {{}, {}};
  }
  (void)c->AnnounceOnce(bg, "");
  EXPECT_EQ(service_.count(route), 3);
  // Emptying the household is a change like any other and must be sent, or the service would keep
  // the old members. The two empty lists are written differently: accountIds as [], invitations as
  // null.
  EXPECT_EQ(service_.last(route).body, R"({"accountIds":[],"invitations":null})");

  // A failed sync keeps the old digest, so the next announce tries again.
  {
    std::lock_guard lock(mu);
    household = {{"acct-b"}, {}};
  }
  service_.on(route, [](const ServerRequest&) { return jsonReply(500, "{}"); });
  (void)c->AnnounceOnce(bg, "");
  EXPECT_TRUE(log_.contains("Orvane account: access sync failed: accounts: server access sync: "
                            "500 Error"));
  service_.on(route, [](const ServerRequest&) { return jsonReply(200, "{}"); });
  (void)c->AnnounceOnce(bg, "");
  // Three earlier requests, the failed one and its retry make five.
  EXPECT_EQ(service_.count(route), 5);
}

// The client has neither a credential nor a server id. The sync returns its error before any
// request goes out.
TEST_F(ServiceTest, SyncNeedsAnAnnouncedServer) {
  auto c = make();
  auto err = c->SyncServerAccess(bg, {"a"}, {});
  EXPECT_EQ(err.message(), "Orvane server has not announced yet");
  EXPECT_EQ(service_.count("PUT /api/servers/access"), 0);
}

// The loop runs on its own thread, so the test follows it through the lines the callback logs.
// "provided 1" must appear without waiting for an interval to pass, and "provided 2" after
// RefreshServerAccess wakes the loop.
TEST_F(ServiceTest, AnnounceLoopAnnouncesAtOnceAndOnRefresh) {
  storeCredential();
  acceptAnnounce();
  auto c = make();
  std::atomic<int> provided{0};
  c->ConfigureServerAccess([&](const base::Context&) -> base::Result<ServerAccessProjection> {
    // Every call returns a different account id, so the projection differs each time.
    const int n = ++provided;
    log_.add("provided " + std::to_string(n));
    return ServerAccessProjection{{"acct-" + std::to_string(n)}, {}};
  });
  c->StartAnnounceLoop(bg, [] { return std::string("https://den.example"); });
  ASSERT_TRUE(log_.waitFor("provided 1"));
  c->RefreshServerAccess();
  ASSERT_TRUE(log_.waitFor("provided 2"));
  c->Stop();  // joins the loop
  // A lower bound, since the loop may have announced again before Stop took effect. After the join
  // no further announce can replace the last request checked below.
  EXPECT_GE(service_.count("POST /api/servers/announce"), 2);
  EXPECT_EQ(service_.last("POST /api/servers/announce").body,
            R"({"name":"Den","url":"https://den.example","version":"1.2.3"})");
}

// A 401 on a route called with the server's token means the link is gone. The client then drops
// the token, the server id, the credential file and the cached validations together. If the cached
// acceptance survived, the member would still be let in after the unlink, and the second
// validation below would not raise the count to 2.
TEST_F(ServiceTest, RevokedLinkUnlinksAndWipesTheCache) {
  storeCredential("srv-1");
  acceptAnnounce("srv-1");
  service_.on("POST /api/token/validate", [](const ServerRequest&) {
    return jsonReply(200, R"({"active":true,"accountId":"acct-m","subject":"sub-m"})");
  });
  // The server list bears on ownership alone, so a reply without one still lets the token be
  // accepted.
  service_.on("GET /api/servers", [](const ServerRequest&) { return jsonReply(200, "{}"); });
  auto c = make();
  ASSERT_TRUE(c->ValidateAccountToken(bg, "brw_member"));
  EXPECT_EQ(service_.count("POST /api/token/validate"), 1);

  service_.on("POST /api/servers/announce",
              [](const ServerRequest&) { return jsonReply(401, "{}"); });
  (void)c->AnnounceOnce(bg, "");
  EXPECT_FALSE(c->Linked());
  EXPECT_EQ(c->ServerID(), "");
  EXPECT_FALSE(std::filesystem::exists(tokenPath()));
  EXPECT_TRUE(log_.contains("announce rejected (401)"));
  EXPECT_FALSE(c->ValidateAccountToken(bg, "brw_member"));  // no server id any more

  // Linked and announced again, the member's token is asked about afresh.
  service_.on("POST /api/link/start", [](const ServerRequest&) {
    return jsonReply(200, R"({"code":"C","pollToken":"p","verifyUrl":"https://v","interval":1})");
  });
  service_.on("POST /api/link/poll", [](const ServerRequest&) {
    return jsonReply(200, R"({"status":"approved","token":"srv-token"})");
  });
  ASSERT_TRUE(c->StartLink(bg));
  ASSERT_TRUE(log_.waitFor("linked to")) << log_.all();
  // The handler answering 401 is still registered from above. Without this replacement the next
  // announce would unlink the client again.
  acceptAnnounce("srv-1");
  (void)c->AnnounceOnce(bg, "");
  // A client without a server id refuses every account token unasked, so the checks that follow
  // mean something only once the id is back.
  ASSERT_EQ(c->ServerID(), "srv-1");
  ASSERT_TRUE(c->ValidateAccountToken(bg, "brw_member"));
  EXPECT_EQ(service_.count("POST /api/token/validate"), 2);
  // The Steam route's 401 unlinks the same way.
  service_.on("GET /api/steam/friends", [](const ServerRequest&) { return jsonReply(401, "{}"); });
  auto friends = c->SteamFriends(bg);
  ASSERT_FALSE(friends);
  EXPECT_EQ(friends.error().message(), "Orvane account link was revoked");
  EXPECT_FALSE(c->Linked());
  EXPECT_FALSE(std::filesystem::exists(tokenPath()));
}

// --- token validation ---

// The service's answers per account token.
class ValidationTest : public ServiceTest {
 protected:
  // The stored credential carries srv-1 because validation is refused outright without a server
  // id. A token with no entry in the tables gets the defaults: active with an account id of its
  // own, and an empty server list.
  void SetUp() override {
    storeCredential("srv-1");
    service_.on("POST /api/token/validate", [this](const ServerRequest& r) {
      // Skips the seven characters of "Bearer ", so "Bearer brw_good" gives "brw_good". A header
      // shorter than that would make substr throw.
      const std::string token = r.Header("Authorization").substr(7);
      std::lock_guard lock(mu_);
      auto it = validate_.find(token);
      if (it == validate_.end()) return jsonReply(200, validDefault(token));
      return jsonReply(it->second.first, it->second.second);
    });
    service_.on("GET /api/servers", [this](const ServerRequest& r) {
      const std::string token = r.Header("Authorization").substr(7);
      std::lock_guard lock(mu_);
      auto it = servers_.find(token);
      return jsonReply(200, it == servers_.end() ? R"({"servers":[]})" : it->second);
    });
  }
  // The token is built into the account id, as in "acct-brw_owner", so a test can tell whose
  // answer it received.
  static std::string validDefault(const std::string& token) {
    return R"({"active":true,"accountId":"acct-)" + token + R"(","subject":"sub","email":"m@x"})";
  }
  void validateReply(const std::string& token, int status, std::string body) {
    std::lock_guard lock(mu_);
    validate_[token] = {status, std::move(body)};
  }
  void serversReply(const std::string& token, std::string body) {
    std::lock_guard lock(mu_);
    servers_[token] = std::move(body);
  }
  // Counts requests that reached the service. An answer from the cache or a local refusal leaves
  // it unchanged.
  int validations() { return service_.count("POST /api/token/validate"); }
  // Puts the caller's address into the context, which is what the validation limit is counted by.
  base::Context from(std::string ip) { return server::http::WithClientIP(bg, std::move(ip)); }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> validate_;  // guarded by mu_
  std::map<std::string, std::string> servers_;                    // guarded by mu_
};

// Blank tokens and tokens without the brw_ prefix are refused locally. The prefix is
// case-sensitive, so "BRW_upper" fails as well.
TEST_F(ValidationTest, RefusedWithoutAskingTheService) {
  auto c = make();
  for (const char* token : {"", "   ", "dev_token", "BRW_upper"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(c->ValidateAccountToken(bg, token));
  }
  // The fixture's credential names srv-1, so it is replaced by one without an id, and a new client
  // is built to read it.
  std::filesystem::remove(tokenPath());
  storeCredential();  // linked but never announced: no server id
  EXPECT_FALSE(make()->ValidateAccountToken(bg, "brw_ok"));
  EXPECT_EQ(validations(), 0);
}

// Every row is accepted; the server list decides only the owner flag. It takes an entry with this
// client's own id, srv-1, and access "owner". Blank or missing access, another server's id and a
// list of the wrong type all give false, never an error.
TEST_F(ValidationTest, OwnershipOnlyForTheOwnerAccessLevel) {
  auto c = make();
  const struct {
    std::string token, servers;
    bool owner;
  } cases[] = {
      {"brw_owner", R"({"servers":[{"id":"srv-1","access":"owner"}]})", true},
      {"brw_blank", R"({"servers":[{"id":"srv-1","access":""},{"id":"srv-1"}]})", false},
      {"brw_viewer", R"({"servers":[{"id":"srv-1","access":"viewer"}]})", false},
      {"brw_elsewhere", R"({"servers":[{"id":"srv-2","access":"owner"}]})", false},
      {"brw_garbled", R"({"servers":"yes"})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    serversReply(tc.token, tc.servers);
    auto claims = c->ValidateAccountToken(bg, tc.token);
    ASSERT_TRUE(claims);
    EXPECT_TRUE(claims->active);
    EXPECT_EQ(claims->accountId, "acct-" + tc.token);
    EXPECT_EQ(claims->email, "m@x");
    EXPECT_EQ(claims->owner, tc.owner);
    // The list is asked for with the member's own token, not with the server's credential.
    EXPECT_EQ(service_.last("GET /api/servers").Header("Authorization"), "Bearer " + tc.token);
  }
}

// Acceptances are kept for 30 seconds and definite refusals for 5 minutes. A 502 or an unreadable
// body says nothing about the token, so that refusal is kept for only 30 seconds.
TEST_F(ValidationTest, OutcomesAreCachedForTheirTime) {
  auto c = make();
  validateReply("brw_revoked", 401, "{}");
  validateReply("brw_inactive", 200, R"({"active":false,"accountId":"a","subject":"s"})");
  // A subject made of blanks counts as missing, although the reply says the token is active.
  validateReply("brw_nosubject", 200, R"({"active":true,"accountId":"a","subject":" "})");
  // Valid in every other respect, but the reply names srv-2 while this client is srv-1, so the
  // token is refused.
  validateReply("brw_other", 200,
                R"({"active":true,"accountId":"a","subject":"s","serverId":"srv-2"})");
  validateReply("brw_down", 502, "{}");
  validateReply("brw_garbage", 200, "not json");
  const struct {
    std::string token;
    bool accepted;
    base::Duration cachedFor;
  } cases[] = {
      {"brw_good", true, std::chrono::seconds(30)},
      {"brw_revoked", false, std::chrono::minutes(5)},
      {"brw_inactive", false, std::chrono::minutes(5)},
      {"brw_nosubject", false, std::chrono::minutes(5)},
      {"brw_other", false, std::chrono::minutes(5)},
      {"brw_down", false, std::chrono::seconds(30)},
      {"brw_garbage", false, std::chrono::seconds(30)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    c = make();  // a fresh cache and a fresh limiter for each
    const int before = validations();
    EXPECT_EQ(c->ValidateAccountToken(bg, tc.token).has_value(), tc.accepted);
    EXPECT_EQ(validations(), before + 1);
    // Whatever the service would say now, the cached answer stands until
    // it runs out, then the service is asked again.
    validateReply(tc.token, 200, validDefault(tc.token));
    // The limit is inclusive. brw_revoked is still refused from the cache at exactly 5 minutes,
    // and one second later the service is asked again and its new answer accepted.
    clock_.advance(tc.cachedFor);
    // The blanks around the token are trimmed before the lookup, so this hits the same entry.
    EXPECT_EQ(c->ValidateAccountToken(bg, " " + tc.token + " ").has_value(), tc.accepted);
    EXPECT_EQ(validations(), before + 1);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(c->ValidateAccountToken(bg, tc.token));
    EXPECT_EQ(validations(), before + 2);
  }
}

// With a budget of two, brw_1 and brw_2 use up the first address, and brw_3 is refused without a
// request.
TEST_F(ValidationTest, ServiceCallsAreLimitedPerAddress) {
  Options o = options();
  o.validationsPerMinute = 2;
  auto c = make(std::move(o));
  EXPECT_TRUE(c->ValidateAccountToken(from("203.0.113.5"), "brw_1"));
  EXPECT_TRUE(c->ValidateAccountToken(from("203.0.113.5"), "brw_2"));
  EXPECT_FALSE(c->ValidateAccountToken(from("203.0.113.5"), "brw_3"));
  EXPECT_EQ(validations(), 2);
  // Cached answers are not limited; another address has its own budget.
  EXPECT_TRUE(c->ValidateAccountToken(from("203.0.113.5"), "brw_1"));
  // The same brw_3 that was refused above is accepted here, so a refusal by the limit is not
  // cached against the token.
  EXPECT_TRUE(c->ValidateAccountToken(from("198.51.100.7"), "brw_3"));
  EXPECT_EQ(validations(), 3);
  // Moves past the one-minute window. A token not used before is then needed, as a cached one
  // would pass without touching the budget.
  clock_.advance(std::chrono::seconds(61));
  EXPECT_TRUE(c->ValidateAccountToken(from("203.0.113.5"), "brw_4"));
}

// The clock is never moved, so entries disappear by eviction and not by age. With room for two,
// storing brw_3 pushes out brw_1.
TEST_F(ValidationTest, FullCacheEvictsItsOldestEntry) {
  Options o = options();
  o.cacheCapacity = 2;
  auto c = make(std::move(o));
  for (const char* t : {"brw_1", "brw_2", "brw_3"}) EXPECT_TRUE(c->ValidateAccountToken(bg, t));
  EXPECT_EQ(validations(), 3);
  EXPECT_TRUE(c->ValidateAccountToken(bg, "brw_3"));  // kept
  EXPECT_TRUE(c->ValidateAccountToken(bg, "brw_2"));  // kept
  EXPECT_EQ(validations(), 3);
  // Asked last, because storing brw_1 again pushes out another entry and would spoil the two
  // checks above.
  EXPECT_TRUE(c->ValidateAccountToken(bg, "brw_1"));  // evicted: asked again
  EXPECT_EQ(validations(), 4);
}

// --- Steam friends ---

TEST_F(ServiceTest, SteamFriends) {
  // Built before any credential is stored, so it stays unlinked; the linked case below needs a new
  // client.
  auto unlinked = make();
  auto none = unlinked->SteamFriends(bg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Orvane account is not linked");

  storeCredential("srv-1");
  auto c = make();
  service_.on("GET /api/steam/friends", [](const ServerRequest& r) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer srv-token");
    return jsonReply(200, R"({"friends":[{"steamId":"765","name":"Kim","avatarUrl":"https://a"}]})");
  });
  auto friends = c->SteamFriends(bg);
  ASSERT_TRUE(friends) << friends.error().message();
  ASSERT_EQ(friends->size(), 1u);
  EXPECT_EQ(base::ToJSON((*friends)[0]), R"({"steamId":"765","name":"Kim","avatarUrl":"https://a"})");

  // An empty want means success with an empty list. For a failed status, the error text from the
  // service's JSON is passed on when there is one, and a fixed message stands in when the body is
  // not JSON.
  const struct {
    int status;
    std::string body, want;
  } cases[] = {
      {200, "{}", ""},  // no list: none
      {200, R"({"friends":7})", "accounts: Steam friends decode: "},
      {503, R"({"error":"Steam is down"})", "Steam is down"},
      {503, "oops", "Steam friends are unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    service_.on("GET /api/steam/friends",
                [&](const ServerRequest&) { return jsonReply(tc.status, tc.body); });
    auto got = c->SteamFriends(bg);
    if (tc.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(tc.want)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace orvane::accounts
