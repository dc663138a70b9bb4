/*
 * Runs a FakeService and sends it requests through the Client that the fake hands out. Each test
 * declares a route table, builds request URLs from fake.origin(), and checks the Response or the
 * fake's request log. The fetch helper turns a failed transfer into a test failure, so error
 * statuses such as 404 and 503 arrive as ordinary responses to compare. The TLS test also sends
 * one request through a Client built directly from the same options, to show that the fake's own
 * client is what gets past the guard.
 */
#include "httpclient/testing/fake_service.h"
#include "testsupport/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::httpclient::testing {
namespace {

// Reports a failed transfer with EXPECT, since gtest's ASSERT macros need a function that returns
// void. The caller then gets an empty Response, and its own checks run against that instead of
// dereferencing a missing value.
Response fetch(Client& client, const Request& req) {
  auto resp = client.Fetch(base::Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().message();
  return resp ? *resp : Response{};
}

// Reads in binary mode so the expected body holds the file's exact bytes. A file that cannot be
// opened gives "".
std::string testdataFile(const std::string& rel) {
  std::ifstream in(testsupport::Testdata(rel), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FakeServiceTest, RoutesMatchByPathPrefixMethodAndQuery) {
  // The first two routes share a path: "query=a" does not equal "a b", so that request has to land
  // on the one without a query condition. The file names are relative to the testdata directory
  // given in the second argument.
  FakeService fake({
      {.path = "/ws/2/release-group", .query = {{"query", "a b"}}, .body = R"({"q":1})"},
      {.path = "/ws/2/release-group", .body = R"({"q":0})"},
      {.path = "/v2/lookup", .body = "posted", .method = "POST"},
      {.path = "/release/", .body = "prefixed", .prefix = true},
      {.path = "/data", .file = "commons_category.json"},
      {.path = "/gone", .file = "no_such_file.json"},
  }, {.testdata = "wikimedia"});
  auto client = fake.client(Options{});
  // Both "a+b" and "a%20b" must match "a b", and the additional fmt=json must not prevent the
  // match. "/release" gets 404 because the prefix route includes the final slash. A fixture that
  // does not exist shows up as a 500 on request, with its name in the body.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/ws/2/release-group?query=a+b", 200, R"({"q":1})"},
      {"GET", "/ws/2/release-group?query=a%20b&fmt=json", 200, R"({"q":1})"},
      {"GET", "/ws/2/release-group?query=a", 200, R"({"q":0})"},
      {"POST", "/v2/lookup", 200, "posted"},
      {"GET", "/v2/lookup", 404, R"({"error":"no route"})"},
      {"GET", "/release/0b2c/front-500", 200, "prefixed"},
      {"GET", "/release", 404, R"({"error":"no route"})"},
      {"GET", "/data", 200, testdataFile("wikimedia/commons_category.json")},
      {"GET", "/gone", 500, "missing fixture no_such_file.json"},
  };
  for (const auto& c : cases) {
    // Names the row in the output when a check below fails, as all rows share the same lines.
    SCOPED_TRACE(c.method + " " + c.target);
    Response resp = fetch(*client, Request{c.method, fake.origin() + c.target, {}, ""});
    EXPECT_EQ(resp.head.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(FakeServiceTest, LogsEachRequestDecoded) {
  FakeService fake({{.path = "/", .body = "{}", .prefix = true}});
  Options opts;
  opts.user_agent = "Agent/1.0";
  auto client = fake.client(opts);
  // One target covers three decoding cases: %C3%A9 is the two UTF-8 bytes of one letter, "+"
  // stands for a space, and "x" has no "=" and so gets an empty value. The undecoded target must
  // stay in the log too.
  fetch(*client, Request{"GET", fake.origin() + "/ws/2/artist/%C3%A9?inc=url-rels+genres&x",
                         {{"Accept", "application/json"}, {"X-Extra", "1"}}, ""});
  fetch(*client, Request{"POST", fake.origin() + "/v2/lookup",
                         {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "client=k%3Dy&meta=recordings+releases&duration=201"});
  auto got = fake.requests();
  // ASSERT, because the indexing below needs both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/ws/2/artist/\xC3\xA9");
  EXPECT_EQ(got[0].target, "/ws/2/artist/%C3%A9?inc=url-rels+genres&x");
  EXPECT_EQ(got[0].query, (FakeValues{{"inc", "url-rels genres"}, {"x", ""}}));
  EXPECT_EQ(got[0].userAgent, "Agent/1.0");
  EXPECT_EQ(got[0].accept, "application/json");
  EXPECT_EQ(got[0].header("x-extra"), "1");
  EXPECT_TRUE(got[0].form.empty());
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "client=k%3Dy&meta=recordings+releases&duration=201");
  // "client=k%3Dy" must be split at the literal "=" before decoding, which gives the key "client"
  // and the value "k=y". The body keeps the escaped text.
  EXPECT_EQ(got[1].form,
            (FakeValues{{"client", "k=y"}, {"meta", "recordings releases"}, {"duration", "201"}}));
  // Equal times are allowed, as two quick requests may fall on the same clock tick.
  EXPECT_LE(got[0].arrivedAt, got[1].arrivedAt);
  fake.clearRequests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeServiceTest, HeadersAndContentTypeOfAnAnswer) {
  FakeService fake({
      {.path = "/limited", .status = 429, .headers = {{"Retry-After", "7"}}},
      {.path = "/cover.jpg", .body = "JPEG", .headers = {{"Content-Type", "image/jpeg"}}},
      {.path = "/plain"},
  });
  auto client = fake.client(Options{});
  Response limited = fetch(*client, Request{"GET", fake.origin() + "/limited", {}, ""});
  EXPECT_EQ(limited.head.status, 429);
  EXPECT_EQ(limited.head.Get("Retry-After"), "7");
  // The route sets no Content-Type, so the JSON default applies; the cover route below shows that
  // a route's own header replaces it.
  EXPECT_EQ(limited.head.Get("Content-Type"), "application/json");
  Response cover = fetch(*client, Request{"GET", fake.origin() + "/cover.jpg", {}, ""});
  EXPECT_EQ(cover.head.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(cover.body, "JPEG");
}

TEST(FakeServiceTest, RespondMakesEachAnswer) {
  // Declared before the fake, so it outlives the fake whose callback holds a reference to it.
  std::atomic<int> calls{0};
  FakeService fake({{.path = "/busy", .respond = [&](const FakeRequest&) {
                       if (++calls == 1) return FakeAnswer{503, {{"Retry-After", "1"}}, "busy"};
                       return FakeAnswer{200, {{"Content-Type", "text/plain"}}, "ready"};
                     }}});
  auto client = fake.client(Options{});
  // The callback answers 503 only on its first call, so seeing 503 here also shows that the client
  // returned it without trying again.
  Response first = fetch(*client, Request{"GET", fake.origin() + "/busy", {}, ""});
  Response second = fetch(*client, Request{"GET", fake.origin() + "/busy", {}, ""});
  EXPECT_EQ(first.head.status, 503);
  EXPECT_EQ(first.head.Get("Retry-After"), "1");
  EXPECT_EQ(first.body, "busy");
  EXPECT_EQ(second.head.status, 200);
  EXPECT_EQ(second.head.Get("Content-Type"), "text/plain");
  EXPECT_EQ(second.body, "ready");
}

TEST(FakeServiceTest, TlsReachedByAGuardedClient) {
  auto dir = std::filesystem::temp_directory_path() / "fake-service-tls-XXXXXX";
  std::string tmpl = dir.string();
  // mkdtemp replaces the XXXXXX inside tmpl itself, so from here on tmpl, not dir, is the path of
  // the created directory.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  FakeService fake({{.path = "/", .body = "{}", .prefix = true}},
                   {.tls = MakeSelfSignedCert(tmpl)});
  EXPECT_TRUE(fake.origin().starts_with("https://127.0.0.1:"));
  Options guarded;
  guarded.guarded = true;
  auto client = fake.client(guarded);
  Response resp = fetch(*client, Request{"GET", fake.origin() + "/x", {}, ""});
  EXPECT_EQ(resp.head.status, 200);
  // Without the fake's client the guard refuses loopback.
  Client plain(guarded);
  // Calls Fetch directly because a refusal is the expected result, and the fetch helper would
  // record it as a failure.
  auto refused = plain.Fetch(base::Context::Background(),
                             Request{"GET", fake.origin() + "/x", {}, ""});
  EXPECT_FALSE(refused);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orvane::httpclient::testing
