/*
 * Drives real guarded clients against local test servers to check which redirects are followed,
 * which are refused and with what error. One handler answers with redirects computed from the
 * request path, so each test picks its chain through the URL alone. The answers' bodies and the
 * servers' request counts then show what was really sent. The https test builds its own client and
 * servers, because it needs a certificate and two ports.
 */
#include "enrich/secure_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "httpclient/testing/test_server.h"

namespace orvane::enrich {
namespace {

using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// A guarded client whose every host name and port reaches the loopback
// test server.
std::unique_ptr<httpclient::Client> reaching(const TestServer& server,
                                             httpclient::RedirectCheck check) {
  auto opts = SecureClientOptions(std::chrono::seconds(10), std::move(check));
  // A guarded client reaches public addresses only, so without this the loopback server would be
  // refused.
  opts.test_allow_loopback = true;
  // The two empty fields before the address match any host and any port; made-up names such as
  // music.example therefore need no DNS.
  opts.test_connect_to = {"::127.0.0.1:" + std::to_string(server.port())};
  return std::make_unique<httpclient::Client>(opts);
}

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with "done"; paths
// under /to/ redirect to the URL that follows.
ServerResponse hops(const ServerRequest& r) {
  ServerResponse resp;
  // "/hop/3" gives "/hop/2". "/hop/0" is left out so that the countdown ends with an answer.
  if (r.target.starts_with("/hop/") && r.target != "/hop/0") {
    resp.status = 302;
    resp.reason = "Found";
    resp.headers.push_back(
        {"Location", "/hop/" + std::to_string(std::stoi(r.target.substr(5)) - 1)});
  } else if (r.target.starts_with("/to/")) {
    resp.status = 301;
    resp.reason = "Moved";
    resp.headers.push_back({"Location", r.target.substr(4)});
  } else {
    // Echoes the headers so that a test can read from the body which host and User-Agent were
    // sent.
    resp.body = "done " + r.Header("Host") + " " + r.Header("User-Agent");
  }
  return resp;
}

// From /hop/4 the client makes five requests, 4 down to 0, and the policy last sees four in the
// chain. From /hop/5 it sees five before /hop/0 and stops.
TEST(SecureClientTest, DefaultPolicyFollowsFourSameHostRedirects) {
  TestServer server(hops);
  auto client = reaching(server, SameHostRedirectPolicy);
  auto resp =
      client->Fetch(base::Context::Background(), {"GET", "http://music.example/hop/4", {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "done music.example Orvane/1.0 (+https://orvane.org/contact)");

  resp = client->Fetch(base::Context::Background(), {"GET", "http://music.example/hop/5", {}, ""});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrTooManyRedirects)) << resp.error().message();
  // The message names the address that was refused, not the one the caller asked for.
  EXPECT_EQ(resp.error().message(), "GET http://music.example/hop/0: enrich: too many redirects");
}

TEST(SecureClientTest, DefaultPolicyKeepsTheHostName) {
  TestServer server(hops);
  auto client = reaching(server, SameHostRedirectPolicy);
  struct Case {
    std::string target;
    bool followed;
  } cases[] = {
      {"http://music.example:8080/done", true}, {"/done", true},
      {"http://www.music.example/done", false}, {"http://other.example/done", false},
      {"http://MUSIC.example/done", false},
  };
  // Every name reaches the same server, so only the policy tells the cases apart. A changed port
  // passes, while "MUSIC" fails because the names are compared byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The server serves all cases, so requests are counted from here: two when the redirect is
    // followed, one when it is refused before anything is sent.
    int before = server.requests();
    auto resp = client->Fetch(base::Context::Background(),
                              {"GET", "http://music.example/to/" + c.target, {}, ""});
    if (c.followed) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_TRUE(resp->body.starts_with("done music.example")) << resp->body;
      EXPECT_EQ(server.requests(), before + 2);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(base::Is(resp.error(), kErrCrossHostRedirect)) << resp.error().message();
      EXPECT_EQ(server.requests(), before + 1);
    }
  }
}

// With a null check the 302 comes back as a success with its Location intact, leaving the caller
// to decide.
TEST(SecureClientTest, WithoutACheckTheRedirectIsTheAnswer) {
  TestServer server(hops);
  auto client = reaching(server, nullptr);
  auto resp =
      client->Fetch(base::Context::Background(), {"GET", "http://music.example/hop/1", {}, ""});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->head.status, 302);
  EXPECT_EQ(resp->head.Get("Location"), "/hop/0");
}

TEST(SecureClientTest, NeverFollowsHttpsDownToHttp) {
  // Same host name, another port: the default policy would follow it, but
  // an https page never hands its request over to plain http.
  const auto dir =
      std::filesystem::temp_directory_path() / ("secure-client-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs at the same time out of each other's files.
  std::filesystem::create_directories(dir);
  auto tls = httpclient::testing::MakeSelfSignedCert(dir.string());
  // Declared before the https server, whose handler refers to it, so it is also destroyed after
  // it.
  TestServer plain(hops);
  TestServer secure(
      [&](const ServerRequest&) {
        ServerResponse resp;
        resp.status = 302;
        resp.reason = "Found";
        resp.headers.push_back({"Location", plain.URL("/hop/0")});
        return resp;
      },
      &tls);
  auto opts = SecureClientOptions(std::chrono::seconds(10), SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  // The certificate is self-signed; unless it is accepted here, the handshake would fail before
  // any redirect is seen.
  opts.extra_ca_file = tls.cert_pem;
  httpclient::Client client(opts);
  auto resp = client.Fetch(base::Context::Background(), {"GET", secure.URL("/"), {}, ""});
  ASSERT_FALSE(resp);
  // The refusal comes from the client itself, with its own error and not one of the policy's.
  EXPECT_TRUE(base::Is(resp.error(), httpclient::kErrRedirectRefused)) << resp.error().message();
  EXPECT_EQ(secure.requests(), 1);
  EXPECT_EQ(plain.requests(), 0);
  std::filesystem::remove_all(dir);
}

// Passing no redirect check must not switch the guard off.
TEST(SecureClientTest, BuiltClientsAreGuarded) {
  EXPECT_TRUE(SecureHTTPClient(std::chrono::seconds(10))->guarded());
  EXPECT_TRUE(SecureHTTPClientWithRedirectCheck(std::chrono::seconds(8), nullptr)->guarded());
}

}  // namespace
}  // namespace orvane::enrich
